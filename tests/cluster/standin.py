#!/usr/bin/python3
"""The cluster stand-in for tests: one program that plays docker, kind and kubectl (by the name
it is called by) on a machine without a container engine or Kubernetes. Never shipped and never
on a user's PATH: tests put tests/cluster/bin first on PATH and name a state folder in
MORLISK_STANDIN.

  standin.py cleanup   stops every node, pod and port-forward of the state folder and removes
                       its network namespaces and mount points (run it when a test ends)
  standin.py node N    the node program of cluster N (started by kind create cluster)

A call with arguments that the stand-in does not play fails loudly, naming the call."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
sys.dont_write_bytecode = True

import state  # noqa: E402
from state import Refused  # noqa: E402


def journal(tool, args):
    try:
        state.append_line(os.path.join(state.root(), "calls.log"),
                          "%s %s" % (tool, " ".join(args)))
    except (OSError, Refused):
        pass


def ours(pid, r):
    try:
        env = open("/proc/%d/environ" % pid, "rb").read().split(b"\0")
    except OSError:
        return False
    return ("MORLISK_STANDIN=" + r).encode() in env


def cleanup():
    import netns
    r = state.root()
    pids = []
    for name in ("nodes.list", "forwards.list"):
        try:
            pids += [int(x) for x in open(os.path.join(r, name)).read().split()]
        except (OSError, ValueError):
            pass
    # Only processes of this state folder: a number in a list may belong to another program by
    # now. Pods are found through their network namespaces below.
    pids = [p for p in set(pids) if ours(p, r)]
    state.stop(pids, 10)
    try:
        names = open(os.path.join(r, "netns.list")).read().split()
    except OSError:
        names = []
    for n in names:
        # A pod's processes may outlive its leader: end whatever still lives in it.
        got = subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True)
        for pid in got.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        netns.delete(n)
    for name in ("nodes.list", "forwards.list", "netns.list"):
        try:
            os.unlink(os.path.join(r, name))
        except OSError:
            pass


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    if tool == "standin.py":
        if args == ["cleanup"]:
            return cleanup()
        if len(args) == 2 and args[0] == "node":
            import node
            return node.main(args[1])
        sys.stderr.write(__doc__)
        return 2
    stdin_text = ""
    try:
        journal(tool, args)
        if tool == "docker":
            import docker_cmd
            if args[:1] == ["exec"] and "-i" in args[1:2]:
                stdin_text = sys.stdin.read()
            docker_cmd.main(args, stdin_text)
        elif tool == "kind":
            import kind_cmd
            kind_cmd.main(args)
        elif tool == "kubectl":
            import kubectl_cmd
            if "-" in args:
                stdin_text = sys.stdin.read()
            kubectl_cmd.main(args, stdin_text)
        else:
            raise Refused("the cluster stand-in plays docker, kind and kubectl, not %s" % tool, 2)
    except Refused as e:
        text = e.text
        if text is None:
            text = "the cluster stand-in does not play: %s %s" % (tool, " ".join(args))
            e.status = 97
        if text:
            sys.stderr.write(text + "\n")
        return e.status
    except BrokenPipeError:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
