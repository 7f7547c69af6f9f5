"""kubectl: objects stored for the node program, and the reads, logs and port-forwards of the
tool, each with exactly the arguments that the tool gives."""

import base64
import copy
import json
import os
import socket
import sys
import threading
import time

import yaml

import netns
import state
from state import Refused

GROUPS = {"Deployment": "deployment.apps", "Service": "service", "ConfigMap": "configmap",
          "Secret": "secret", "Namespace": "namespace", "ServiceAccount": "serviceaccount",
          "Role": "role.rbac.authorization.k8s.io",
          "RoleBinding": "rolebinding.rbac.authorization.k8s.io"}


def cluster_of(context):
    if not context.startswith("kind-"):
        raise Refused('error: context "%s" does not exist' % context)
    path = os.environ.get("KUBECONFIG", "")
    if not path:
        raise Refused("the stand-in's kubectl reads only the kubeconfig named by KUBECONFIG, "
                      "which is not set")
    try:
        config = yaml.safe_load(open(path, encoding="utf-8")) or {}
    except (OSError, yaml.YAMLError):
        raise Refused('error: context "%s" does not exist' % context)
    if context not in [x.get("name") for x in config.get("contexts") or []]:
        raise Refused('error: context "%s" does not exist' % context)
    c = state.Cluster(context[len("kind-"):])
    if not c.exists():
        raise Refused('The connection to the server 127.0.0.1:6443 was refused - did you specify '
                      'the right host or port?')
    return c


# ---- apply and replace ----

def documents(text):
    try:
        docs = [d for d in yaml.safe_load_all(text) if d]
    except yaml.YAMLError as e:
        raise Refused("error: error parsing: %s" % e)
    out = []
    for d in docs:
        if d.get("kind") == "List":
            out += d.get("items") or []
        else:
            out.append(d)
    return out


def store(c, objs, obj, ns_default, replace):
    obj = copy.deepcopy(obj)
    kind = obj.get("kind")
    meta = obj.setdefault("metadata", {})
    name = meta.get("name")
    if not kind or not name:
        raise Refused("error: resource name may not be empty")
    objs["version"] = objs.get("version", 0) + 1
    if kind == "Namespace":
        old = objs["namespaces"].get(name)
        if old and old["metadata"].get("deletionTimestamp"):
            raise Refused('Error from server (Conflict): namespaces "%s" is being deleted' % name)
        if replace and not old:
            raise Refused('Error from server (NotFound): namespaces "%s" not found' % name)
        meta.setdefault("creationTimestamp", (old or {}).get("metadata", {}).get(
            "creationTimestamp", state.stamp()))
        meta["uid"] = (old or {}).get("metadata", {}).get("uid", state.short_hash(name + state.stamp_nano(), 32))
        meta["resourceVersion"] = str(objs["version"])
        obj["status"] = {"phase": "Active"}
        objs["namespaces"][name] = obj
        return "namespace/%s" % name
    ns = meta.get("namespace") or ns_default or "default"
    meta["namespace"] = ns
    space = objs["namespaces"].get(ns)
    if space is None:
        raise Refused('Error from server (NotFound): namespaces "%s" not found' % ns)
    if space["metadata"].get("deletionTimestamp"):
        raise Refused('Error from server (Forbidden): %s "%s" is forbidden: unable to create new '
                      'content in namespace %s because it is being terminated' %
                      (kind.lower() + "s", name, ns))
    k = state.key(ns, kind, name)
    old = objs["objects"].get(k)
    if replace and old is None:
        raise Refused('Error from server (NotFound): %s "%s" not found' %
                      (GROUPS.get(kind, kind.lower()).split(".")[0] + "s", name))
    obj.pop("status", None)
    ometa = (old or {}).get("metadata", {})
    meta["uid"] = ometa.get("uid", state.short_hash(k + state.stamp_nano(), 32))
    meta["creationTimestamp"] = ometa.get("creationTimestamp", state.stamp())
    meta["resourceVersion"] = str(objs["version"])
    if kind == "Deployment":
        gen = ometa.get("generation", 0)
        if old is None or old.get("spec") != obj.get("spec"):
            gen += 1
        meta["generation"] = gen
    if kind == "Service":
        spec = obj.setdefault("spec", {})
        addr = (old or {}).get("spec", {}).get("clusterIP")
        if not addr:
            used = {o.get("spec", {}).get("clusterIP") for o in objs["objects"].values()}
            n = objs.get("next_service", 10)
            while True:
                addr = "10.96.%d.%d" % (n // 250, n % 250 + 1)
                n += 1
                if addr not in used:
                    break
            objs["next_service"] = n
        spec["clusterIP"] = addr
    if kind == "Secret" and obj.get("stringData"):
        data = obj.setdefault("data", {})
        for key, v in obj.pop("stringData").items():
            data[key] = base64.b64encode(v.encode()).decode()
    objs["objects"][k] = obj
    return "%s/%s" % (GROUPS.get(kind, kind.lower()), name)


def apply(c, ns, source, stdin_text, replace):
    if source == "-":
        text = stdin_text
    else:
        try:
            text = open(source, encoding="utf-8").read()
        except OSError:
            raise Refused('error: the path "%s" does not exist' % source)
    docs = documents(text)
    lines, failure = [], None
    with c.locked():
        objs = c.objects()
        for d in docs:
            try:
                lines.append(store(c, objs, d, ns, replace))
            except Refused as e:
                failure = e
                break
        c.save_objects(objs)
    for line in lines:
        print("%s %s" % (line, "replaced" if replace else "serverside-applied"))
    if failure:
        raise failure


# ---- reads ----

def deployment_json(c, d):
    d = copy.deepcopy(d)
    meta = d["metadata"]
    st = c.status().get(meta["namespace"] + "/" + meta["name"], {})
    d["status"] = st
    d.setdefault("apiVersion", "apps/v1")
    d["kind"] = "Deployment"
    return d


def pod_json(rec):
    cs = rec["containerStatus"]
    ready = "True" if rec["ready"] else "False"
    meta = {"name": rec["name"], "namespace": rec["namespace"], "labels": rec["labels"],
            "creationTimestamp": rec["created"][:19] + "Z", "uid": rec["uid"],
            "ownerReferences": [{"kind": "ReplicaSet",
                                 "name": "%s-%s" % (rec["deployment"], rec["hash"][:10])}]}
    if rec.get("deleting"):
        meta["deletionTimestamp"] = rec["deleting"][:19] + "Z"
    return {"apiVersion": "v1", "kind": "Pod", "metadata": meta, "spec": rec["spec"],
            "status": {"phase": rec["phase"], "podIP": rec["ip"], "startTime": rec["startTime"],
                       "conditions": [{"type": "PodScheduled", "status": "True"},
                                      {"type": "Initialized", "status": "True"},
                                      {"type": "ContainersReady", "status": ready},
                                      {"type": "Ready", "status": ready}],
                       "containerStatuses": [cs]}}


def pods_of(c, ns):
    recs = [r for r in c.pods().values() if r["namespace"] == ns]
    return sorted(recs, key=lambda r: r["name"])


def objects_of(c, ns, kind):
    objs = c.objects()
    return [o for k, o in sorted(objs["objects"].items())
            if k.startswith(ns + "/" + kind + "/")]


def items_json(items):
    print(json.dumps({"apiVersion": "v1", "kind": "List", "items": items,
                      "metadata": {"resourceVersion": ""}}, indent=4))


def get(c, ns, args):
    if len(args) == 4 and args[0] == "namespace" and args[2:] == ["-o", "json"]:
        o = c.objects()["namespaces"].get(args[1])
        if o is None:
            raise Refused('Error from server (NotFound): namespaces "%s" not found' % args[1])
        o = copy.deepcopy(o)
        if o["metadata"].get("deletionTimestamp"):
            o["status"] = {"phase": "Terminating"}
        print(json.dumps(o, indent=4))
    elif args == ["deployments,pods", "-o", "json"]:
        items = [deployment_json(c, d) for d in objects_of(c, ns, "Deployment")]
        items += [pod_json(r) for r in pods_of(c, ns)]
        items_json(items)
    elif args == ["pods", "-o", "json"]:
        items_json([pod_json(r) for r in pods_of(c, ns)])
    elif args == ["deployments", "-o", "json"]:
        items_json([deployment_json(c, d) for d in objects_of(c, ns, "Deployment")])
    elif len(args) == 4 and args[0] == "deployment" and args[2:] == ["-o", "json"]:
        d = c.objects()["objects"].get(state.key(ns, "Deployment", args[1]))
        if d is None:
            raise Refused('Error from server (NotFound): deployments.apps "%s" not found' %
                          args[1])
        print(json.dumps(deployment_json(c, d), indent=4))
    elif args == ["deployments", "-o", "jsonpath={.items[*].spec.template.spec.containers[*]"
                                       ".resources.limits.memory}"]:
        found = []
        for d in objects_of(c, ns, "Deployment"):
            for ct in d.get("spec", {}).get("template", {}).get("spec", {}).get("containers", []):
                m = ct.get("resources", {}).get("limits", {}).get("memory")
                if m:
                    found.append(str(m))
        sys.stdout.write(" ".join(found))
    elif args == ["nodes", "-o", "jsonpath={.items[0].status.allocatable.memory}"]:
        sys.stdout.write("%dKi" % (os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 1024))
    elif len(args) == 5 and args[0] == "events" and args[1] == "--field-selector" and \
            args[2].startswith("type=Warning,involvedObject.name=") and \
            args[3:] == ["-o", 'jsonpath={range .items[*]}{.reason}{": "}{.message}{"\\n"}{end}']:
        pod = args[2][len("type=Warning,involvedObject.name="):]
        for e in c.events():
            if e["metadata"]["namespace"] == ns and e["involvedObject"]["name"] == pod:
                sys.stdout.write("%s: %s\n" % (e["reason"], e["message"]))
    elif args == ["events", "--field-selector", "type=Warning,involvedObject.kind=Pod",
                  "--sort-by=.lastTimestamp", "-o", "json"]:
        evs = [e for e in c.events() if e["metadata"]["namespace"] == ns]
        items_json(sorted(evs, key=lambda e: e["lastTimestamp"]))
    elif len(args) == 4 and args[0] == "secret" and args[2] == "-o" and \
            args[3].startswith("jsonpath={.data.") and args[3].endswith("}"):
        o = c.objects()["objects"].get(state.key(ns, "Secret", args[1]))
        if o is None:
            raise Refused('Error from server (NotFound): secrets "%s" not found' % args[1])
        sys.stdout.write((o.get("data") or {}).get(args[3][len("jsonpath={.data."):-1], ""))
    elif args == ["deployments,pods,services", "-o", "wide"]:
        wide(c, ns)
    else:
        raise Refused(None)


def age(stamp_text):
    try:
        secs = int(time.time() - state.parse_stamp(stamp_text).timestamp())
    except ValueError:
        return "?"
    return "%ds" % secs if secs < 120 else "%dm" % (secs // 60)


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("   ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())


def wide(c, ns):
    deps = objects_of(c, ns, "Deployment")
    pods = pods_of(c, ns)
    svcs = objects_of(c, ns, "Service")
    if not (deps or pods or svcs):
        sys.stderr.write("No resources found in %s namespace.\n" % ns)
        return
    if deps:
        rows = [["NAME", "READY", "UP-TO-DATE", "AVAILABLE", "AGE", "CONTAINERS", "IMAGES"]]
        for d in deps:
            st = c.status().get(ns + "/" + d["metadata"]["name"], {})
            cts = d.get("spec", {}).get("template", {}).get("spec", {}).get("containers", [])
            rows.append(["deployment.apps/" + d["metadata"]["name"],
                         "%d/%d" % (st.get("readyReplicas", 0), d.get("spec", {}).get("replicas", 1)),
                         st.get("updatedReplicas", 0), st.get("availableReplicas", 0),
                         age(d["metadata"]["creationTimestamp"]),
                         ",".join(x.get("name", "") for x in cts),
                         ",".join(x.get("image", "") for x in cts)])
        table(rows)
        print()
    if pods:
        rows = [["NAME", "READY", "STATUS", "RESTARTS", "AGE", "IP", "NODE"]]
        for r in pods:
            cs = r["containerStatus"]
            st = "Terminating" if r.get("deleting") else next(
                (v.get("reason") for v in cs["state"].values() if v.get("reason")), r["phase"])
            rows.append(["pod/" + r["name"], "%d/1" % r["ready"], st, cs["restartCount"],
                         age(r["created"]), r["ip"], c.node])
        table(rows)
        print()
    if svcs:
        rows = [["NAME", "TYPE", "CLUSTER-IP", "EXTERNAL-IP", "PORT(S)", "AGE", "SELECTOR"]]
        for s in svcs:
            sp = s.get("spec", {})
            ports = ",".join("%s%s/TCP" % (p["port"], ":%s" % p["nodePort"] if p.get("nodePort")
                                           else "") for p in sp.get("ports") or [])
            rows.append(["service/" + s["metadata"]["name"], sp.get("type", "ClusterIP"),
                         sp.get("clusterIP", ""), "<none>", ports,
                         age(s["metadata"]["creationTimestamp"]),
                         ",".join("%s=%s" % kv for kv in sorted((sp.get("selector") or {}).items()))])
        table(rows)


# ---- logs ----

def read_log(c, rec, index, since=None, timestamps=False, tail=None):
    path = c.path("pods", rec["namespace"], rec["name"], "log-%d" % index)
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except FileNotFoundError:
        lines = []
    out = []
    for line in lines:
        ts, _, text = line.partition(" ")
        if since is not None and state.parse_stamp(ts) < since:
            continue
        out.append(line if timestamps else text)
    if tail is not None:
        out = out[-tail:] if tail > 0 else []
    return "".join(l + "\n" for l in out)


def logs(c, ns, args):
    target, rest = args[0], args[1:]
    previous = "--previous" in rest
    timestamps = "--timestamps" in rest
    since, tail = None, None
    for a in rest:
        if a.startswith("--since-time="):
            since = state.parse_stamp(a[len("--since-time="):])
        elif a.startswith("--tail="):
            tail = int(a[len("--tail="):])
        elif a not in ("--previous", "--timestamps"):
            raise Refused(None)
    pods = pods_of(c, ns)
    if target.startswith("deployment/"):
        name = target[len("deployment/"):]
        if c.objects()["objects"].get(state.key(ns, "Deployment", name)) is None:
            raise Refused('error: deployments.apps "%s" not found' % name)
        mine = [r for r in pods if r["deployment"] == name and not r.get("deleting")]
        if not mine:
            raise Refused("error: timed out waiting for the condition")
        rec = sorted(mine, key=lambda r: r["created"])[-1]
    else:
        rec = next((r for r in pods if r["name"] == target), None)
        if rec is None:
            raise Refused('Error from server (NotFound): pods "%s" not found' % target)
    container = rec["containerStatus"]["name"]
    run = rec["run"]
    if previous:
        if run == 0:
            raise Refused('Error from server (BadRequest): previous terminated container "%s" in '
                          'pod "%s" not found' % (container, rec["name"]))
        run -= 1
    elif "waiting" in rec["containerStatus"]["state"] and not os.path.exists(
            c.path("pods", ns, rec["name"], "log-%d" % run)):
        reason = rec["containerStatus"]["state"]["waiting"].get("reason", "")
        raise Refused('Error from server (BadRequest): container "%s" in pod "%s" is waiting to '
                      'start: %s' % (container, rec["name"], reason))
    sys.stdout.write(read_log(c, rec, run, since, timestamps, tail))


# ---- port-forward ----

def port_forward(c, ns, service, local):
    if not local.startswith(":") or not local[1:].isdigit():
        raise Refused(None)
    port = int(local[1:])
    svc = c.objects()["objects"].get(state.key(ns, "Service", service))
    if svc is None:
        raise Refused('Error from server (NotFound): services "%s" not found' % service)
    sp = next((p for p in svc.get("spec", {}).get("ports") or [] if p["port"] == port), None)
    if sp is None:
        raise Refused("error: Service %s does not have a service port %d" % (service, port))
    selector = svc.get("spec", {}).get("selector") or {}
    pods = [r for r in pods_of(c, ns) if not r.get("deleting") and
            all(r["labels"].get(k) == v for k, v in selector.items())]
    running = [r for r in pods if "running" in r["containerStatus"]["state"]]
    if not running:
        raise Refused("error: unable to forward port because pod is not running. Current "
                      "status=%s" % (pods[0]["phase"] if pods else "Pending"))
    pod = sorted(running, key=lambda r: (not r["ready"], r["created"]))[0]
    target = sp.get("targetPort", port)
    if isinstance(target, str) and not target.isdigit():
        ports = pod["spec"].get("containers", [{}])[0].get("ports") or []
        target = next((p["containerPort"] for p in ports if p.get("name") == target), None)
        if target is None:
            raise Refused("error: Pod %s does not have a named port '%s'" % (pod["name"],
                                                                             sp["targetPort"]))
    target = int(target)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    # As the kubelet does: connections go to the pod's own loopback, inside its network namespace.
    netns.enter(pod["netns"])
    state.append_line(os.path.join(state.root(), "forwards.list"), str(os.getpid()))
    sys.stdout.write("Forwarding from 127.0.0.1:%d -> %d\n" % (listener.getsockname()[1], target))
    sys.stdout.flush()

    def dial():
        current = c.pods().get(ns + "/" + pod["name"])
        if current is None or current.get("deleting"):
            sys.stderr.write("error: lost connection to pod\n")
            os._exit(1)
        sys.stdout.write("Handling connection for %d\n" % port)
        sys.stdout.flush()
        return netns.dial("127.0.0.1", target)

    def watch():
        # Ends with the cluster's node and with the test that owns the stand-in.
        who = state.owner()
        node_pid = (open(c.path("node.pid")).read().strip() or "0")
        node = (int(node_pid), state.start_time(int(node_pid)))
        while True:
            time.sleep(0.3)
            if (who and not state.alive(who)) or not state.alive(node):
                os._exit(1)

    threading.Thread(target=watch, daemon=True).start()
    netns.serve(listener, dial).join()


# ---- deletion ----

def delete_namespace(c, name):
    with c.locked():
        objs = c.objects()
        o = objs["namespaces"].get(name)
        if o is None:
            raise Refused('Error from server (NotFound): namespaces "%s" not found' % name)
        o["metadata"].setdefault("deletionTimestamp", state.stamp())
        c.save_objects(objs)
    print('namespace "%s" deleted' % name)


def delete_pods(c, ns):
    names = [r["name"] for r in pods_of(c, ns) if not r.get("deleting")]
    with c.locked():
        objs = c.objects()
        objs.setdefault("pod_deletes", {})[ns] = state.stamp_nano()
        c.save_objects(objs)
    if not names:
        sys.stderr.write("No resources found\n")
    for n in names:
        print('pod "%s" deleted' % n)


def wait_deleted(c, name, timeout):
    deadline = time.time() + timeout
    while name in c.objects()["namespaces"]:
        if time.time() > deadline:
            raise Refused("error: timed out waiting for the condition on namespaces/%s" % name)
        time.sleep(0.1)


def main(args, stdin_text):
    context, ns, rest = None, None, list(args)
    while rest[:1] in (["--context"], ["-n"]):
        if len(rest) < 2:
            raise Refused(None)
        if rest[0] == "--context":
            context = rest[1]
        else:
            ns = rest[1]
        rest = rest[2:]
    if context is None:
        raise Refused(None)
    c = cluster_of(context)
    verb = rest[:1]
    if rest == ["apply", "--server-side", "--field-manager=morlisk", "--force-conflicts", "-f",
                rest[-1]] and ns is None and len(rest) == 6:
        apply(c, ns, rest[-1], stdin_text, False)
    elif rest == ["apply", "--server-side", "--force-conflicts", "-f", "-"] and ns is None:
        apply(c, ns, "-", stdin_text, False)
    elif verb == ["get"] and ns is not None:
        get(c, ns, rest[1:])
    elif rest == ["replace", "-f", "-"] and ns is not None:
        apply(c, ns, "-", stdin_text, True)
    elif verb == ["logs"] and ns is not None and len(rest) >= 2:
        logs(c, ns, rest[1:])
    elif len(rest) == 4 and rest[:2] == ["delete", "namespace"] and rest[3] == "--wait=false" \
            and ns is None:
        delete_namespace(c, rest[2])
    elif rest == ["delete", "pods", "--all", "--grace-period=1", "--wait=false"] and ns:
        delete_pods(c, ns)
    elif len(rest) == 4 and rest[:2] == ["wait", "--for=delete"] and \
            rest[2].startswith("namespace/") and rest[3].startswith("--timeout=") and \
            rest[3].endswith("s") and ns is None:
        wait_deleted(c, rest[2][len("namespace/"):], float(rest[3][len("--timeout="):-1]))
    elif len(rest) == 3 and verb == ["port-forward"] and rest[1].startswith("svc/") and ns:
        port_forward(c, ns, rest[1][len("svc/"):], rest[2])
    else:
        raise Refused(None)
