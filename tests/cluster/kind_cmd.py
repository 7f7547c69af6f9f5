"""kind: clusters (each with its node program), their kubeconfig, images loaded into the node."""

import os
import subprocess
import sys
import time

import yaml

import netns
import state
from state import Refused

HERE = os.path.dirname(os.path.abspath(__file__))


def kubeconfig_path():
    path = os.environ.get("KUBECONFIG", "")
    if not path:
        raise Refused("ERROR: the stand-in writes the kubeconfig named by KUBECONFIG, which is "
                      "not set")
    return path


def write_kubeconfig(c):
    name = "kind-" + c.name
    text = yaml.safe_dump({
        "apiVersion": "v1", "kind": "Config", "current-context": name,
        "clusters": [{"name": name, "cluster": {"server": "https://127.0.0.1:6443",
                                                "insecure-skip-tls-verify": True}}],
        "contexts": [{"name": name, "context": {"cluster": name, "user": name}}],
        "users": [{"name": name, "user": {"token": "stand-in-" + state.short_hash(c.name)}}],
        "preferences": {}})
    state.write_text(kubeconfig_path(), text, 0o600)


def node_alive(c):
    try:
        pid = int(open(c.path("node.pid")).read())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def create(name, config_path):
    c = state.Cluster(name)
    if c.exists():
        raise Refused('ERROR: failed to create cluster: node(s) already exist for a cluster with '
                      'the name "%s"' % name)
    kubeconfig_path()
    try:
        with open(config_path, encoding="utf-8") as f:
            config = yaml.safe_load(f) or {}
    except (OSError, yaml.YAMLError) as e:
        raise Refused("ERROR: failed to create cluster: error reading file: %s" % e)
    ports, mirrors = [], False
    for n in config.get("nodes") or []:
        for m in n.get("extraPortMappings") or []:
            ports.append({"containerPort": int(m["containerPort"]),
                          "hostPort": int(m.get("hostPort", m["containerPort"])),
                          "listenAddress": m.get("listenAddress", "0.0.0.0")})
    for patch in config.get("containerdConfigPatches") or []:
        mirrors = mirrors or "/etc/containerd/certs.d" in patch
    print('Creating cluster "%s" ...' % name)
    os.makedirs(c.dir, exist_ok=True)
    state.write_json(c.path("cluster.json"), {
        "name": name, "ports": ports, "mirrors": mirrors,
        "netns": "sti%s-%s" % (state.tag(), state.short_hash(name, 4)), "created": state.stamp()})
    log = open(c.path("node.log"), "a")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "standin.py"), "node", name],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True, env=dict(os.environ))
    state.write_text(c.path("node.pid"), str(proc.pid))
    state.append_line(os.path.join(state.root(), "nodes.list"), str(proc.pid))
    deadline = time.time() + 60
    while not os.path.exists(c.path("node.ready")):
        if proc.poll() is not None or time.time() > deadline:
            text = open(c.path("node.log")).read()[-2000:]
            remove(c)
            raise Refused("ERROR: failed to create cluster: the node did not start: %s" % text)
        time.sleep(0.05)
    print(" ✓ Starting control-plane 🕹️")
    write_kubeconfig(c)
    print('Set kubectl context to "kind-%s"' % name)


def remove(c):
    pid = node_alive(c)
    if pid:
        state.stop([pid], 30)
    info = c.info()
    if info.get("netns"):
        netns.delete(info["netns"])
    subprocess.run(["rm", "-rf", c.dir])


def delete(name):
    c = state.Cluster(name)
    print('Deleting cluster "%s" ...' % name)
    if c.exists():
        remove(c)
    path = os.environ.get("KUBECONFIG", "")
    if path and os.path.exists(path):
        try:
            os.unlink(path)
        except OSError:
            pass


def load(images_wanted, name):
    c = state.Cluster(name)
    if not c.exists():
        raise Refused('ERROR: no nodes found for cluster "%s"' % name)
    built = state.images()
    for ref in images_wanted:
        if ref not in built:
            raise Refused('ERROR: image: "%s" not present locally' % ref)
    with c.locked():
        loaded = state.read_json(c.path("node", "images.json"), {})
        for ref in images_wanted:
            print('Image: "%s" with ID "%s" not yet present on node "%s", loading...' %
                  (ref, built[ref]["id"], c.node))
            loaded[ref] = built[ref]["id"]
        state.write_json(c.path("node", "images.json"), loaded)


def main(args):
    if args == ["get", "clusters"]:
        names = state.cluster_names()
        if not names:
            sys.stderr.write("No kind clusters found.\n")
        for n in names:
            print(n)
    elif len(args) == 8 and args[:3] == ["create", "cluster", "--name"] and \
            args[4] == "--config" and args[6:] == ["--wait", "120s"]:
        create(args[3], args[5])
    elif len(args) == 4 and args[:3] == ["delete", "cluster", "--name"]:
        delete(args[3])
    elif len(args) == 4 and args[:3] == ["export", "kubeconfig", "--name"]:
        c = state.Cluster(args[3])
        if not c.exists():
            raise Refused('ERROR: could not locate any control plane nodes for cluster named '
                          '\'%s\'. Use the --name option to select a different cluster' % args[3])
        write_kubeconfig(c)
        print('Set kubectl context to "kind-%s"' % args[3])
    elif len(args) >= 5 and args[:2] == ["load", "docker-image"] and args[-2] == "--name":
        load(args[2:-2], args[-1])
    elif len(args) == 4 and args[:3] == ["get", "nodes", "--name"]:
        c = state.Cluster(args[3])
        if c.exists():
            print(c.node)
        else:
            sys.stderr.write('No kind nodes found for cluster "%s".\n' % args[3])
    else:
        raise Refused(None)
