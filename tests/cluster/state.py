"""The stand-in's state: one folder (MORLISK_STANDIN) with the images that docker built and one
folder per kind cluster with its objects, its pods and its node's files.

Every change goes through `locked`, a file lock of the cluster, so that kubectl programs and the
node program never see each other's half-done work; files are replaced whole."""

import contextlib
import datetime
import fcntl
import hashlib
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class Refused(Exception):
    """A call that the stand-in answers with a failure: the text goes to standard error."""

    def __init__(self, text, status=1):
        super().__init__(text)
        self.text = text
        self.status = status


def root():
    r = os.environ.get("MORLISK_STANDIN", "")
    if not r:
        raise Refused("the cluster stand-in needs MORLISK_STANDIN (its state folder)", 2)
    os.makedirs(r, exist_ok=True)
    return r


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def stamp(t=None):
    t = t or now()
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def stamp_nano(t=None):
    t = t or now()
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%06d000Z" % t.microsecond


def parse_stamp(text):
    text = text.strip()
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    # Python 3.11 reads at most microseconds.
    if "." in text:
        head, rest = text.split(".", 1)
        digits = ""
        while rest and rest[0].isdigit():
            digits += rest[0]
            rest = rest[1:]
        text = head + "." + (digits + "000000")[:6] + rest
    return datetime.datetime.fromisoformat(text)


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default
    except json.JSONDecodeError:
        return default


def write_json(path, value):
    write_text(path, json.dumps(value, indent=1, sort_keys=True))


def write_text(path, text, mode=0o644):
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def append_line(path, line):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def short_hash(text, n=8):
    return hashlib.sha256(text.encode()).hexdigest()[:n]


def tag():
    """A short tag of this state folder, so that the network namespaces of stand-ins that run
    at the same time never share a name."""
    return short_hash(os.path.realpath(root()), 6)


# ---- images ----

def images_path():
    return os.path.join(root(), "images.json")


@contextlib.contextmanager
def images_locked():
    path = os.path.join(root(), "images.lock")
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield
        fcntl.flock(f, fcntl.LOCK_UN)


def images():
    return read_json(images_path(), {})


# ---- clusters ----

def clusters_dir():
    return os.path.join(root(), "clusters")


def cluster_dir(name):
    return os.path.join(clusters_dir(), name)


def cluster_names():
    try:
        names = sorted(os.listdir(clusters_dir()))
    except FileNotFoundError:
        return []
    return [n for n in names if os.path.exists(os.path.join(cluster_dir(n), "cluster.json"))]


class Cluster:
    def __init__(self, name):
        self.name = name
        self.dir = cluster_dir(name)

    def exists(self):
        return os.path.exists(os.path.join(self.dir, "cluster.json"))

    def info(self):
        return read_json(os.path.join(self.dir, "cluster.json"), {})

    @property
    def node(self):
        return self.name + "-control-plane"

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @contextlib.contextmanager
    def locked(self):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.path("state.lock"), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    # objects: {"namespaces": {name: obj}, "objects": {"ns/Kind/name": obj}, "version": n}
    def objects(self):
        return read_json(self.path("objects.json"), {"namespaces": {}, "objects": {}, "version": 0})

    def save_objects(self, objs):
        write_json(self.path("objects.json"), objs)

    # pods: {"ns/name": pod record}, written by the node program only
    def pods(self):
        return read_json(self.path("pods.json"), {})

    def events(self):
        return read_json(self.path("events.json"), [])

    def status(self):
        """Status of the Deployments, written by the node program: {"ns/name": status}."""
        return read_json(self.path("status.json"), {})


def key(ns, kind, name):
    return "%s/%s/%s" % (ns, kind, name)


def start_time(pid):
    try:
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def owner():
    """(pid, start time) of the process named by MORLISK_STANDIN_OWNER (the test that owns the
    stand-in: when it ends, whatever the stand-in started ends too), or None."""
    text = os.environ.get("MORLISK_STANDIN_OWNER", "")
    if not text.isdigit():
        return None
    return int(text), start_time(int(text))


def alive(who):
    return who[1] is not None and start_time(who[0]) == who[1]


def stop(pids, grace):
    """Asks each process (and its group) to end, waits up to grace seconds, then kills what is
    left."""
    import signal
    import time

    def send(pid, sig):
        for kill in (os.killpg, os.kill):
            try:
                kill(pid, sig)
            except (ProcessLookupError, PermissionError):
                pass

    for pid in pids:
        send(pid, signal.SIGTERM)
    deadline = time.time() + grace
    for pid in pids:
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
            except OSError:
                break
            time.sleep(0.05)
        send(pid, signal.SIGKILL)


def log(text):
    sys.stderr.write(text + "\n")
