"""Network namespaces: made with `ip netns`, entered with setns(2) so that sockets opened after it
live in the cluster's node network while sockets opened before stay on this machine's."""

import ctypes
import os
import socket
import subprocess
import threading

import state

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, ns=None, check=True):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r


def batch(commands, ns=None):
    """Several ip commands in one run (each a list of words), in the namespace when given."""
    cmd = ["ip"] + (["-n", ns] if ns else []) + ["-batch", "-"]
    text = "".join(" ".join(c) + "\n" for c in commands)
    r = subprocess.run(cmd, input=text, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))


def registry_path():
    return os.path.join(state.root(), "netns.list")


def add(name):
    # Noted before it exists, so that a clean-up after any failure finds it.
    state.append_line(registry_path(), name)
    ip("netns", "add", name)
    ip("link", "set", "lo", "up", ns=name)


def delete(name):
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    hosts_dir = os.path.join("/etc/netns", name)
    if os.path.isdir(hosts_dir):
        for f in os.listdir(hosts_dir):
            try:
                os.unlink(os.path.join(hosts_dir, f))
            except OSError:
                pass
        try:
            os.rmdir(hosts_dir)
        except OSError:
            pass


def enter(name):
    """Moves the calling thread (the whole process when it has one thread) into the namespace."""
    fd = os.open(os.path.join("/var/run/netns", name), os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (name, os.strerror(e)))
    finally:
        os.close(fd)


def pump(a, b):
    """Copies both ways between two connected sockets until both ends are done."""

    def one(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=one, args=(b, a), daemon=True)
    t.start()
    one(a, b)
    t.join()
    a.close()
    b.close()


def dial(address, port, timeout=5.0):
    s = socket.create_connection((address, port), timeout=timeout)
    s.settimeout(None)
    return s


def serve(listener, target):
    """Accepts on the listener; each connection is joined to the socket that target() gives
    (None refuses it)."""

    def handle(conn):
        try:
            other = target()
        except OSError:
            other = None
        if other is None:
            conn.close()
            return
        pump(conn, other)

    def loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    return t
