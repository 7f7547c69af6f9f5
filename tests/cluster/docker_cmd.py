"""docker: the engine's queries, image builds recorded from their Dockerfile, and the commands
that the tool runs inside the kind node."""

import fnmatch
import hashlib
import json
import os
import shlex
import shutil
import sys

import images as imagemap
import state
from state import Refused

VERSION = "28.0.0-standin"


def dockerfile_lines(text):
    lines, cur = [], ""
    for raw in text.splitlines():
        s = raw.strip()
        if not cur and (not s or s.startswith("#")):
            continue
        if s.endswith("\\"):
            cur += s[:-1] + " "
            continue
        cur += s
        lines.append(cur)
        cur = ""
    if cur:
        lines.append(cur)
    return lines


def exec_form(rest):
    rest = rest.strip()
    if rest.startswith("["):
        try:
            v = json.loads(rest)
            if isinstance(v, list) and all(isinstance(x, str) for x in v):
                return v
        except json.JSONDecodeError:
            pass
    return ["/bin/sh", "-c", rest]


def read_dockerfile(text):
    """WORKDIR, ENV, ENTRYPOINT, CMD, COPY/ADD and EXPOSE of the last stage."""
    image = {"workdir": "/", "env": [], "entrypoint": [], "cmd": [], "copies": [], "expose": [],
             "from": ""}
    for line in dockerfile_lines(text):
        word, _, rest = line.partition(" ")
        word = word.upper()
        rest = rest.strip()
        if word == "FROM":
            image.update({"workdir": "/", "env": [], "entrypoint": [], "cmd": [], "copies": [],
                          "expose": [], "from": rest.split()[0] if rest else ""})
        elif word == "WORKDIR":
            image["workdir"] = os.path.normpath(os.path.join(image["workdir"], rest))
        elif word == "ENV":
            parts = shlex.split(rest)
            if parts and "=" not in parts[0]:
                image["env"].append([parts[0], rest.split(None, 1)[1] if len(parts) > 1 else ""])
            else:
                for p in parts:
                    k, _, v = p.partition("=")
                    image["env"].append([k, v])
        elif word == "ENTRYPOINT":
            image["entrypoint"] = exec_form(rest)
            image["cmd"] = []
        elif word == "CMD":
            image["cmd"] = exec_form(rest)
        elif word in ("COPY", "ADD"):
            parts = exec_form(rest) if rest.startswith("[") else shlex.split(rest)
            parts = [p for p in parts if not p.startswith("--")]
            if len(parts) >= 2:
                dest = parts[-1]
                if not dest.startswith("/"):
                    dest = os.path.join(image["workdir"], dest)
                many = len(parts) > 2 or parts[-1].endswith("/")
                for src in parts[:-1]:
                    image["copies"].append([src, dest, many])
        elif word == "EXPOSE":
            image["expose"] += [p if "/" in p else p + "/tcp" for p in rest.split()]
    return image


def ignore_patterns(context):
    """The patterns of the context's .dockerignore (a "!" line takes a path back)."""
    try:
        lines = open(os.path.join(context, ".dockerignore"), encoding="utf-8").read().splitlines()
    except OSError:
        return []
    out = []
    for line in lines:
        line = line.strip()
        if line and not line.startswith("#"):
            keep = line.startswith("!")
            out.append((keep, os.path.normpath(line.lstrip("!").lstrip("/"))))
    return out


def ignored(rel, patterns):
    verdict = False
    for keep, pattern in patterns:
        if fnmatch.fnmatch(rel, pattern) or fnmatch.fnmatch(rel, pattern + "/*"):
            verdict = not keep
    return verdict


def context_files(context):
    """The files that the build sends: every file of the context that .dockerignore leaves."""
    patterns = ignore_patterns(context)
    for folder, dirs, files in os.walk(context):
        rel_dir = os.path.relpath(folder, context)
        dirs[:] = sorted(d for d in dirs if not ignored(os.path.normpath(os.path.join(rel_dir, d)),
                                                        patterns))
        for f in sorted(files):
            rel = os.path.normpath(os.path.join(rel_dir, f))
            if not ignored(rel, patterns):
                yield rel


def snapshot(context, dockerfile_text):
    """Copies what the build sends into the image store, as the engine keeps an image apart
    from its build folder (which may be gone by the time a pod starts): answers the image ID
    and the copy's folder."""
    h = hashlib.sha256(dockerfile_text.encode())
    files = list(context_files(context))
    for rel in files:
        h.update(rel.encode() + b"\0")
        try:
            with open(os.path.join(context, rel), "rb") as fh:
                h.update(fh.read())
        except OSError:
            pass
    digest = h.hexdigest()
    folder = os.path.join(state.root(), "images", digest[:16])
    if not os.path.isdir(folder):
        tmp = folder + ".tmp-%d" % os.getpid()
        for rel in files:
            src, dst = os.path.join(context, rel), os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            elif os.path.isfile(src):
                shutil.copy2(src, dst)
        os.makedirs(tmp, exist_ok=True)
        try:
            os.rename(tmp, folder)
        except OSError:
            shutil.rmtree(tmp, ignore_errors=True)  # another build of the same context won
    return "sha256:" + digest, folder


def build(args, quiet):
    # build [-q] -t IMAGE [-f DOCKERFILE] [--] CONTEXT
    i, image, dockerfile = 0, None, None
    rest = list(args)
    if quiet:
        rest.remove("-q")
    if len(rest) >= 2 and rest[0] == "-t":
        image = rest[1]
        rest = rest[2:]
    if len(rest) >= 2 and rest[0] == "-f":
        dockerfile = rest[1]
        rest = rest[2:]
    if rest and rest[0] == "--":
        rest = rest[1:]
    if image is None or len(rest) != 1:
        raise Refused(None)
    context = os.path.abspath(rest[0])
    dockerfile = os.path.abspath(dockerfile or os.path.join(context, "Dockerfile"))
    if not os.path.isdir(context):
        raise Refused('ERROR: unable to prepare context: path "%s" not found' % rest[0])
    try:
        with open(dockerfile, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        raise Refused("ERROR: failed to read dockerfile: open %s: no such file or directory"
                      % dockerfile)
    record = read_dockerfile(text)
    record["source"] = context
    record["id"], record["context"] = snapshot(context, text)
    record["created"] = state.stamp()
    with state.images_locked():
        all_images = state.images()
        all_images[image] = record
        state.write_json(state.images_path(), all_images)
    if quiet:
        print(record["id"])
    else:
        print("#1 [internal] load build definition from %s" % os.path.basename(dockerfile))
        print("#2 [stand-in] recorded %s from %s" % (image, context))
        print("#3 naming to %s done" % image)


def image_inspect(args):
    fmt = None
    rest = list(args)
    if len(rest) >= 2 and rest[0] == "-f":
        fmt = rest[1]
        rest = rest[2:]
    if rest and rest[0] == "--":
        rest = rest[1:]
    if len(rest) != 1:
        raise Refused(None)
    record = state.images().get(rest[0])
    if record is None:
        raise Refused("Error response from daemon: No such image: %s" % rest[0])
    if fmt is None:
        print(json.dumps([{"Id": record["id"], "RepoTags": [rest[0]],
                           "Config": {"ExposedPorts": {p: {} for p in record["expose"]}}}],
                         indent=4))
    elif fmt == "{{.Id}}":
        print(record["id"])
    elif fmt == "{{range $p, $_ := .Config.ExposedPorts}}{{$p}} {{end}}":
        print("".join(p + " " for p in sorted(record["expose"])))
    else:
        raise Refused(None)


def repo_of(ref):
    slash, colon = ref.rfind("/"), ref.rfind(":")
    return (ref[:colon], ref[colon + 1:]) if colon > slash else (ref, "latest")


def node_of(name):
    if not name.endswith("-control-plane"):
        raise Refused("Error response from daemon: No such container: %s" % name)
    c = state.Cluster(name[: -len("-control-plane")])
    if not c.exists():
        raise Refused("Error response from daemon: No such container: %s" % name)
    return c


def node_exec(args, stdin_text):
    interactive = False
    if args and args[0] == "-i":
        interactive, args = True, args[1:]
    if len(args) < 2:
        raise Refused(None)
    c = node_of(args[0])
    cmd = args[1:]
    record = c.path("node", "var-lib-morlisk-images")
    if cmd == ["cat", "/var/lib/morlisk-images"]:
        try:
            with open(record, encoding="utf-8") as f:
                sys.stdout.write(f.read())
        except FileNotFoundError:
            raise Refused("cat: /var/lib/morlisk-images: No such file or directory")
        return
    if cmd == ["crictl", "images", "-o", "json"]:
        loaded = state.read_json(c.path("node", "images.json"), {})
        print(json.dumps({"images": [{"id": v, "repoTags": [k]} for k, v in sorted(loaded.items())]},
                         indent=2))
        return
    if cmd[:3] == ["sh", "-c", 'echo "$1" >> /var/lib/morlisk-images'] and len(cmd) == 5 \
            and cmd[3] == "sh":
        with c.locked():
            state.append_line(record, cmd[4])
        return
    if cmd[:2] == ["grep", "-q"] and cmd[2:] == ["/etc/containerd/certs.d",
                                                 "/etc/containerd/config.toml"]:
        if not c.info().get("mirrors"):
            raise Refused("", 1)
        return
    if interactive and cmd[:3] == ["sh", "-c", 'mkdir -p "$1" && cat > "$1/hosts.toml"'] \
            and len(cmd) == 5:
        folder = cmd[4]
        if not folder.startswith("/etc/containerd/certs.d/"):
            raise Refused(None)
        host = folder[len("/etc/containerd/certs.d/"):]
        with c.locked():
            state.write_text(c.path("node", "certs.d", host, "hosts.toml"), stdin_text)
        return
    if cmd[:2] == ["getent", "hosts"] and len(cmd) == 3:
        raise Refused("", 2)
    raise Refused(None)


def ask_remote(image):
    """buildx imagetools inspect / manifest inspect: an image that the stand-in plays answers
    with a digest; any other is unknown to the registry."""
    if imagemap.playable_remote(image):
        print("Name:      %s" % image)
        print("MediaType: application/vnd.oci.image.index.v1+json")
        print("Digest:    sha256:%s" % hashlib.sha256(image.encode()).hexdigest())
        return
    raise Refused("ERROR: %s: not found: manifest unknown" % image)


def main(args, stdin_text):
    if args == ["-v"]:
        print("Docker version %s, build standin" % VERSION)
    elif args == ["version", "--format", "{{.Server.Version}} {{.Server.Arch}}"]:
        print("%s amd64" % VERSION)
    elif args[:1] == ["info"] and args == ["info", "--format", "{{.Version.Version}} {{.Host.Arch}}"]:
        raise Refused("template: :1:10: executing \"\" at <.Version.Version>: can't evaluate field "
                      "Version")
    elif args[:1] == ["build"]:
        build(args[1:], "-q" in args[1:2])
    elif args[:2] == ["image", "inspect"]:
        image_inspect(args[2:])
    elif args[:2] == ["images", "--format"] and len(args) == 5 and args[2] == "{{.Tag}}" \
            and args[3] == "--":
        for ref in sorted(state.images()):
            repo, t = repo_of(ref)
            if repo == args[4]:
                print(t)
    elif args[:1] == ["port"] and len(args) == 3:
        if args[1] == "kind-registry":
            raise Refused("Error response from daemon: No such container: kind-registry")
        c = node_of(args[1])
        port = args[2].split("/")[0]
        for m in c.info().get("ports", []):
            if str(m["containerPort"]) == port:
                print("%s:%d" % (m.get("listenAddress", "0.0.0.0"), m["hostPort"]))
                return
        raise Refused("Error: No public port '%s' published for %s" % (args[2], args[1]))
    elif args == ["inspect", "-f", "{{.State.Running}}", "kind-registry"]:
        raise Refused("Error: No such object: kind-registry")
    elif args[:1] == ["exec"]:
        node_exec(args[1:], stdin_text)
    elif args[:3] in (["buildx", "imagetools", "inspect"],) and len(args) == 5 and args[3] == "--":
        ask_remote(args[4])
    elif args[:2] == ["manifest", "inspect"] and len(args) == 4 and args[2] == "--":
        ask_remote(args[3])
    else:
        raise Refused(None)
