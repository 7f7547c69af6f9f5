"""The node program of one stand-in cluster: what kubelet, the Deployment controller and
kube-proxy do, for the objects that kubectl stored.

It runs from `kind create cluster` until `kind delete cluster` (or the stand-in's clean-up) in
the node's network namespace, where a bridge joins the pods. Each pod is a process in a network
namespace of its own with one end of a veth pair on the bridge and a /32 address routed through
the node; each Service has an address on the bridge whose ports the node's netfilter tables
translate to a ready pod's (so the pod sees its real caller); the kind configuration's host
ports listen on 127.0.0.1 of this machine."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import api
import images
import netns
import state

HERE = os.path.dirname(os.path.abspath(__file__))
BRIDGE = "br0"
GATEWAY = "10.244.0.1"
LOOP = 0.2
MAX_BACKOFF = 10.0
API_ADDRESS = api.ADDRESS

lock = threading.RLock()


def ip_of(n):
    return "10.244.%d.%d" % (n // 250, n % 250 + 2)


class Pod:
    def __init__(self, **kw):
        self.__dict__.update(kw)
        self.proc = None
        self.ready = False
        self.deleting = None
        self.kill_at = None
        self.restarts = 0
        self.state = {"waiting": {"reason": "ContainerCreating"}}
        self.last_state = {}
        self.next_start = 0.0
        self.started_at = None
        self.run_index = 0  # the container started last: its log is the current one
        self.starts = 0
        self.phase = "Pending"
        self.problem = None  # (reason, message, fatal)
        self.probe_failures = 0
        self.live_failures = 0
        self.gen = 0

    @property
    def key(self):
        return self.namespace + "/" + self.name

    def record(self):
        c = self.container
        status = {
            "name": c.get("name", ""), "image": c.get("image", ""),
            "imageID": self.image_id, "ready": self.ready, "restartCount": self.restarts,
            "started": "running" in self.state, "state": self.state,
            "lastState": self.last_state,
        }
        return {
            "name": self.name, "namespace": self.namespace, "deployment": self.deployment,
            "hash": self.hash, "uid": self.uid, "labels": self.labels, "created": self.created,
            "deleting": self.deleting, "ip": self.ip, "netns": self.netns,
            "startTime": self.start_time, "phase": self.phase, "spec": self.spec,
            "containerStatus": status, "ready": self.ready, "run": self.run_index,
            "pid": self.proc.pid if self.proc else None,
        }


class Node:
    def __init__(self, cluster):
        self.c = cluster
        self.info = cluster.info()
        self.node_ns = self.info["netns"]
        self.pods = {}
        self.events = []
        self.nat_text = ""
        self.addresses = set()
        self.next_ip = 0
        self.stop = False
        self.objs = {"namespaces": {}, "objects": {}}
        self.hosts_text = {}
        self.api = None
        self.owner = state.owner()

    # ---- events ----
    def event(self, pod, reason, message):
        with lock:
            for e in self.events:
                if e["involvedObject"]["name"] == pod.name and e["reason"] == reason and \
                        e["message"] == message:
                    e["count"] += 1
                    e["lastTimestamp"] = state.stamp()
                    return
            self.events.append({
                "kind": "Event", "type": "Warning", "reason": reason, "message": message,
                "metadata": {"name": "%s.%s" % (pod.name, state.short_hash(reason + message)),
                             "namespace": pod.namespace},
                "involvedObject": {"kind": "Pod", "name": pod.name, "namespace": pod.namespace},
                "firstTimestamp": state.stamp(), "lastTimestamp": state.stamp(), "count": 1})
            del self.events[:-1000]

    # ---- objects ----
    def of_kind(self, kind, ns=None):
        out = []
        for k, o in self.objs["objects"].items():
            n, kd, _ = k.split("/", 2)
            if kd == kind and (ns is None or n == ns):
                out.append(o)
        return out

    def find(self, ns, kind, name):
        return self.objs["objects"].get(state.key(ns, kind, name))

    def ns_alive(self, ns):
        n = self.objs["namespaces"].get(ns)
        return n is not None and not n["metadata"].get("deletionTimestamp")

    # ---- pods ----
    def new_pod(self, ns, deployment, template, tmpl_hash):
        spec = template.get("spec", {})
        containers = spec.get("containers") or [{}]
        suffix = state.short_hash("%s%f%d" % (deployment, time.time(), self.next_ip), 5)
        name = "%s-%s-%s" % (deployment, tmpl_hash[:10], suffix)
        self.next_ip += 1
        pod = Pod(name=name, namespace=ns, deployment=deployment, hash=tmpl_hash,
                  uid=state.short_hash(name + state.stamp_nano(), 32),
                  labels=dict(template.get("metadata", {}).get("labels", {}),
                              **{"pod-template-hash": tmpl_hash[:10]}),
                  created=state.stamp_nano(), ip=ip_of(self.next_ip),
                  netns="%s-p%s" % (self.node_ns, state.short_hash(name, 6)),
                  veth="v%s" % state.short_hash(name + self.node_ns, 10),
                  spec=spec, container=containers[0], image_id="", start_time=state.stamp(),
                  dir=self.c.path("pods", ns, name), extra_containers=len(containers) > 1)
        os.makedirs(pod.dir, exist_ok=True)
        began = time.time()
        netns.add(pod.netns)
        netns.batch([["link", "add", pod.veth, "type", "veth", "peer", "name", "eth0", "netns",
                      pod.netns],
                     ["link", "set", pod.veth, "master", BRIDGE, "up"]])
        # A /32 address with every route through the node, so that the node sees (and its
        # address translation of Services undoes) every packet between pods.
        netns.batch([["addr", "add", pod.ip + "/32", "dev", "eth0"],
                     ["link", "set", "eth0", "up"],
                     ["route", "add", GATEWAY, "dev", "eth0", "scope", "link"],
                     ["route", "add", "default", "via", GATEWAY, "dev", "eth0"]], ns=pod.netns)
        os.makedirs(os.path.join("/etc/netns", pod.netns), exist_ok=True)
        with open(os.path.join("/etc/netns", pod.netns, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.write_hosts(pod)
        # What the stand-in itself spends on a pod's network, for the run's figures.
        state.write_text(os.path.join(pod.dir, "network.seconds"), "%.4f" % (time.time() - began))
        self.pods[pod.key] = pod
        return pod

    def hosts_of(self, pod):
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost ip6-loopback",
                 "%s\t%s" % (pod.ip, pod.name), "%s\t%s" % (API_ADDRESS, " ".join(api.NAMES[1:]))]
        for svc in sorted(self.of_kind("Service", pod.namespace),
                          key=lambda s: s["metadata"]["name"]):
            addr = svc.get("spec", {}).get("clusterIP")
            n = svc["metadata"]["name"]
            if addr and addr != "None":
                lines.append("%s\t%s %s.%s %s.%s.svc %s.%s.svc.cluster.local" %
                             (addr, n, n, pod.namespace, n, pod.namespace, n, pod.namespace))
        return "\n".join(lines) + "\n"

    def account(self, pod):
        """The pod's service account folder: its token, the API's certificate and the namespace."""
        folder = os.path.join(pod.dir, "account")
        name = pod.spec.get("serviceAccountName") or pod.spec.get("serviceAccount") or "default"
        os.makedirs(folder, exist_ok=True)
        for file, text in (("token", self.api.token(pod.namespace, name)),
                           ("namespace", pod.namespace),
                           ("ca.crt", open(self.api.crt).read())):
            with open(os.path.join(folder, file), "w") as f:
                f.write(text)
        return folder

    def write_hosts(self, pod):
        text = self.hosts_of(pod)
        if self.hosts_text.get(pod.key) == text:
            return
        path = os.path.join("/etc/netns", pod.netns, "hosts")
        # In place: a running pod sees the file through a bind mount of this very file.
        with open(path, "a+") as f:
            f.seek(0)
            f.truncate()
            f.write(text)
        self.hosts_text[pod.key] = text

    def resolve_env(self, pod):
        """The container's environment with its references resolved; a missing Secret or
        ConfigMap is a configuration error of the container."""
        ns, env = pod.namespace, []
        c = pod.container

        def data_of(kind, name):
            o = self.find(ns, kind, name)
            if o is None:
                raise LookupError('%s "%s" not found' % (kind.lower(), name))
            if kind == "Secret":
                d = {k: base64.b64decode(v).decode("utf-8", "replace")
                     for k, v in (o.get("data") or {}).items()}
                d.update(o.get("stringData") or {})
                return d
            return dict(o.get("data") or {})

        for src in c.get("envFrom") or []:
            if "configMapRef" in src:
                d = data_of("ConfigMap", src["configMapRef"]["name"])
            elif "secretRef" in src:
                d = data_of("Secret", src["secretRef"]["name"])
            else:
                continue
            env += [[src.get("prefix", "") + k, v] for k, v in sorted(d.items())]
        for e in c.get("env") or []:
            if "value" in e or "valueFrom" not in e:
                env.append([e["name"], str(e.get("value", ""))])
                continue
            vf = e["valueFrom"]
            if "secretKeyRef" in vf or "configMapKeyRef" in vf:
                kind = "Secret" if "secretKeyRef" in vf else "ConfigMap"
                ref = vf.get("secretKeyRef") or vf.get("configMapKeyRef")
                try:
                    d = data_of(kind, ref["name"])
                except LookupError:
                    if ref.get("optional"):
                        continue
                    raise
                if ref["key"] not in d:
                    if ref.get("optional"):
                        continue
                    raise LookupError("couldn't find key %s in %s %s/%s" %
                                      (ref["key"], kind, ns, ref["name"]))
                env.append([e["name"], d[ref["key"]]])
            elif "fieldRef" in vf:
                path = vf["fieldRef"].get("fieldPath", "")
                value = {"metadata.name": pod.name, "metadata.namespace": ns,
                         "status.podIP": pod.ip, "spec.nodeName": self.c.node,
                         "metadata.uid": pod.uid}.get(path, "")
                env.append([e["name"], value])
        return env

    def volumes(self, pod):
        """The mounts of the container, with each volume's files made in the pod's folder.
        Returns None while a volume's source is missing."""
        vols = {v["name"]: v for v in pod.spec.get("volumes") or []}
        mounts = []
        for vm in pod.container.get("volumeMounts") or []:
            v = vols.get(vm["name"])
            if v is None:
                raise LookupError('volume "%s" is not defined' % vm["name"])
            folder = os.path.join(pod.dir, "volumes", vm["name"])
            if not os.path.isdir(folder):
                os.makedirs(folder)
                source = None
                if "configMap" in v:
                    source = ("ConfigMap", v["configMap"]["name"], v["configMap"])
                elif "secret" in v:
                    source = ("Secret", v["secret"]["secretName"], v["secret"])
                elif "emptyDir" not in v:
                    os.rmdir(folder)
                    raise LookupError('volume "%s": the stand-in plays configMap, secret and '
                                      'emptyDir volumes' % vm["name"])
                if source:
                    kind, name, how = source
                    o = self.find(pod.namespace, kind, name)
                    if o is None:
                        os.rmdir(folder)
                        if how.get("optional"):
                            source = None
                        else:
                            self.event(pod, "FailedMount", 'MountVolume.SetUp failed for volume '
                                       '"%s" : %s "%s" not found' % (vm["name"], kind.lower(), name))
                            return None
                if source:
                    data = dict(o.get("data") or {})
                    if kind == "Secret":
                        data = {k: base64.b64decode(x) for k, x in data.items()}
                    data.update({k: base64.b64decode(x)
                                 for k, x in (o.get("binaryData") or {}).items()})
                    items = how.get("items")
                    pairs = [(i["key"], i["path"]) for i in items] if items else \
                        [(k, k) for k in data]
                    for k, p in pairs:
                        target = os.path.normpath(os.path.join(folder, p))
                        if not target.startswith(folder + "/"):
                            # Made again, and refused again, at the next start.
                            shutil.rmtree(folder)
                            raise LookupError('volume "%s": the path "%s" leaves the volume' %
                                              (vm["name"], p))
                        os.makedirs(os.path.dirname(target), exist_ok=True)
                        value = data.get(k, "")
                        with open(target, "wb") as f:
                            f.write(value if isinstance(value, bytes) else value.encode())
            src = folder
            if vm.get("subPath"):
                src = os.path.normpath(os.path.join(folder, vm["subPath"]))
                if not src.startswith(folder + "/"):
                    raise LookupError('volume "%s": the subPath "%s" leaves the volume' %
                                      (vm["name"], vm["subPath"]))
                if not os.path.exists(src):
                    os.makedirs(src)
            mounts.append({"src": src, "dst": vm["mountPath"], "readOnly": vm.get("readOnly")})
        return mounts

    def image_problem(self, pod):
        """(reason, message) when the image cannot run here, else None; sets the image ID."""
        c = pod.container
        ref = c.get("image", "")
        policy = c.get("imagePullPolicy") or ("Always" if ref.endswith(":latest") or ":" not in
                                              ref.rsplit("/", 1)[-1] else "IfNotPresent")
        if pod.extra_containers:
            return ("CreateContainerError", "the stand-in runs one container per pod")
        loaded = state.read_json(self.c.path("node", "images.json"), {})
        server = images.server_of(ref)
        if server:
            missing = images.missing_program(server)
            if missing:
                return ("ErrImageNeverPull", 'the stand-in cannot play the image "%s": %s' %
                        (ref, missing))
            pod.image_id = "docker.io/%s@sha256:%s" % (images.repository(ref),
                                                       hashlib.sha256(ref.encode()).hexdigest())
            return None
        if ref in loaded and policy != "Always":
            pod.image_id = "%s@%s" % (ref, loaded[ref])
            return None
        if ref in loaded:
            return ("ErrImagePull", 'failed to pull and unpack image "%s": the image was '
                    'loaded into the node, but imagePullPolicy Always pulls it from its registry, '
                    'which does not have it' % ref)
        if policy == "Never":
            return ("ErrImageNeverPull", 'Container image "%s" is not present with pull policy '
                    'of Never' % ref)
        if ref in state.images():
            return ("ErrImagePull", 'failed to pull and unpack image "%s": it was built here but '
                    'not loaded into the cluster (kind load docker-image)' % ref)
        return ("ErrImageNeverPull", 'the stand-in cannot play the image "%s": it plays %s' %
                (ref, images.PLAYED))

    def start(self, pod):
        c = pod.container
        try:
            env = self.resolve_env(pod)
        except LookupError as e:
            pod.state = {"waiting": {"reason": "CreateContainerConfigError", "message": str(e)}}
            self.event(pod, "Failed", "Error: " + str(e))
            return
        problem = self.image_problem(pod)
        if problem:
            pod.state = {"waiting": {"reason": problem[0], "message": problem[1]}}
            self.event(pod, "Failed", "Error: %s: %s" % problem)
            return
        try:
            mounts = self.volumes(pod)
        except LookupError as e:
            pod.state = {"waiting": {"reason": "CreateContainerConfigError", "message": str(e)}}
            return
        if mounts is None:
            pod.state = {"waiting": {"reason": "ContainerCreating"}}
            return
        ref = c.get("image", "")
        server = images.server_of(ref)
        env = [["KUBERNETES_SERVICE_HOST", API_ADDRESS], ["KUBERNETES_SERVICE_PORT", "443"]] + env
        spec = {"pod": pod.name, "env": env, "mounts": mounts,
                "ports": [p.get("containerPort") for p in c.get("ports") or []]}
        if pod.spec.get("automountServiceAccountToken", True):
            spec["account"] = self.account(pod)
        if server:
            spec.update({"server": server, "args": list(c.get("command") or []) +
                         list(c.get("args") or []), "workdir": c.get("workingDir") or "/"})
        else:
            record = state.images()[ref]
            argv, workdir, image_env, copies, context = images.built_plan(c, record)
            spec.update({"argv": argv, "workdir": workdir, "image_env": image_env,
                         "copies": copies, "context": context})
        if pod.starts:
            pod.run_index += 1
        pod.starts += 1
        run = os.path.join(pod.dir, "run-%d" % pod.run_index)
        os.makedirs(run, exist_ok=True)
        state.write_json(os.path.join(run, "spec.json"), spec)
        logpath = os.path.join(pod.dir, "log-%d" % pod.run_index)
        env_out = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "MORLISK_STANDIN": state.root(),
                   "PYTHONDONTWRITEBYTECODE": "1"}
        pod.proc = subprocess.Popen(
            ["ip", "netns", "exec", pod.netns, sys.executable, os.path.join(HERE, "launch.py"),
             run], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True, env=env_out, cwd=run)
        threading.Thread(target=self.pump_log, args=(pod.proc, logpath), daemon=True).start()
        pod.started_at = time.time()
        pod.state = {"running": {"startedAt": state.stamp()}}
        pod.phase = "Running"
        pod.ready = False
        pod.probe_failures = pod.live_failures = 0
        pod.gen += 1
        threading.Thread(target=self.probe_loop, args=(pod, pod.gen), daemon=True).start()

    def pump_log(self, proc, path):
        with open(path, "a", encoding="utf-8") as out:
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                out.write("%s %s\n" % (state.stamp_nano(), line))
                out.flush()

    def probe(self, pod, p):
        port = p.get("httpGet", p.get("tcpSocket", {})).get("port")
        if isinstance(port, str) and not port.isdigit():
            port = next((x["containerPort"] for x in pod.container.get("ports") or []
                         if x.get("name") == port), None)
        if "httpGet" in p:
            conn = http.client.HTTPConnection(pod.ip, int(port), timeout=max(
                1, p.get("timeoutSeconds", 1)))
            try:
                conn.request("GET", p["httpGet"].get("path", "/"))
                r = conn.getresponse()
                r.read()
                if 200 <= r.status < 400:
                    return None
                return "HTTP probe failed with statuscode: %d" % r.status
            except (OSError, http.client.HTTPException) as e:
                return 'Get "http://%s:%s%s": %s' % (pod.ip, port, p["httpGet"].get("path", "/"), e)
            finally:
                conn.close()
        if "tcpSocket" in p:
            try:
                netns.dial(pod.ip, int(port), timeout=1).close()
                return None
            except OSError as e:
                return "dial tcp %s:%s: %s" % (pod.ip, port, e.strerror or e)
        if "exec" in p:
            r = subprocess.run(["nsenter", "-t", str(pod.proc.pid), "-n", "-m", "-r", "-w"] +
                               p["exec"]["command"], capture_output=True, timeout=10)
            return None if r.returncode == 0 else r.stdout.decode("utf-8", "replace").strip()
        return None

    def probe_loop(self, pod, gen):
        c = pod.container
        ready_p, live_p = c.get("readinessProbe"), c.get("livenessProbe")
        if not ready_p:
            pod.ready = True
        start = time.time()
        next_ready = start + (ready_p or {}).get("initialDelaySeconds", 0)
        next_live = start + (live_p or {}).get("initialDelaySeconds", 0)
        while not self.stop and pod.gen == gen and pod.proc and pod.proc.poll() is None and \
                not pod.deleting:
            t = time.time()
            if ready_p and t >= next_ready:
                why = self.probe(pod, ready_p)
                # Probes come at least every second: the stand-in has no reason to wait longer.
                next_ready = t + min(ready_p.get("periodSeconds", 10), 1.0)
                if why is None:
                    pod.probe_failures = 0
                    pod.ready = True
                else:
                    pod.probe_failures += 1
                    if pod.probe_failures >= ready_p.get("failureThreshold", 3):
                        pod.ready = False
                    if pod.probe_failures >= 3:
                        self.event(pod, "Unhealthy", "Readiness probe failed: " + why)
            if live_p and t >= next_live:
                why = self.probe(pod, live_p)
                next_live = t + min(live_p.get("periodSeconds", 10), 1.0)
                pod.live_failures = 0 if why is None else pod.live_failures + 1
                if pod.live_failures >= live_p.get("failureThreshold", 3):
                    self.event(pod, "Unhealthy", "Liveness probe failed: " + why)
                    self.kill(pod, signal.SIGKILL)
                    return
            time.sleep(0.1)

    def kill(self, pod, sig):
        if pod.proc and pod.proc.poll() is None:
            try:
                os.killpg(pod.proc.pid, sig)
            except ProcessLookupError:
                pass

    def delete_pod(self, pod, grace=2.0):
        if pod.deleting:
            return
        pod.deleting = state.stamp_nano()
        pod.ready = False
        self.kill(pod, signal.SIGTERM)
        pod.kill_at = time.time() + grace

    def finish(self, pod):
        """Removes a deleted pod whose process has ended."""
        if pod.proc:
            try:
                pod.proc.wait(timeout=0)
            except subprocess.TimeoutExpired:
                return False
            # Anything the container left in its group goes too.
            try:
                os.killpg(pod.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        netns.ip("link", "del", pod.veth, check=False)
        netns.delete(pod.netns)
        subprocess.run(["rm", "-rf", pod.dir])
        del self.pods[pod.key]
        self.hosts_text.pop(pod.key, None)
        return True

    def tend(self, pod):
        """One step of a pod's container: notice its end, start it again after a back-off."""
        t = time.time()
        if pod.deleting:
            if pod.kill_at and t >= pod.kill_at:
                self.kill(pod, signal.SIGKILL)
            self.finish(pod)
            return
        if pod.proc is not None and pod.proc.poll() is not None:
            code = pod.proc.returncode
            if code < 0:
                code = 128 - code
            pod.last_state = {"terminated": {
                "exitCode": code, "reason": "Completed" if code == 0 else "Error",
                "startedAt": pod.state.get("running", {}).get("startedAt", state.stamp()),
                "finishedAt": state.stamp()}}
            try:
                os.killpg(pod.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            pod.proc = None
            pod.ready = False
            pod.restarts += 1
            backoff = min(2 ** (pod.restarts - 1) * 0.5, MAX_BACKOFF)
            pod.next_start = t + backoff
            msg = "back-off %ds restarting failed container=%s pod=%s_%s(%s)" % (
                max(1, int(backoff)), pod.container.get("name"), pod.name, pod.namespace, pod.uid)
            pod.state = {"waiting": {"reason": "CrashLoopBackOff", "message": msg}}
            self.event(pod, "BackOff", "Back-off restarting failed container %s in pod %s" %
                       (pod.container.get("name"), pod.name))
            return
        if pod.proc is None and t >= pod.next_start:
            self.start(pod)

    # ---- Deployments ----
    def reconcile(self):
        deletes = self.objs.get("pod_deletes", {})
        for pod in list(self.pods.values()):
            if not pod.deleting and deletes.get(pod.namespace, "") > pod.created:
                self.delete_pod(pod, grace=1.0)
        status = {}
        wanted = set()
        for d in self.of_kind("Deployment"):
            ns, name = d["metadata"]["namespace"], d["metadata"]["name"]
            if not self.ns_alive(ns):
                continue
            wanted.add((ns, name))
            template = d.get("spec", {}).get("template", {})
            h = state.short_hash(json.dumps(template, sort_keys=True), 16)
            replicas = d.get("spec", {}).get("replicas", 1)
            recreate = d.get("spec", {}).get("strategy", {}).get("type") == "Recreate"
            mine = [p for p in self.pods.values() if p.namespace == ns and p.deployment == name
                    and not p.deleting]
            new = [p for p in mine if p.hash == h]
            old = [p for p in mine if p.hash != h]
            if old and (recreate or sum(p.ready for p in new) >= replicas):
                for p in old:
                    self.delete_pod(p)
            terminating = any(p.deleting for p in self.pods.values()
                              if p.namespace == ns and p.deployment == name)
            if not (recreate and (old or terminating)):
                for _ in range(replicas - len(new)):
                    new.append(self.new_pod(ns, name, template, h))
            for p in sorted(new, key=lambda p: p.created)[replicas:]:
                self.delete_pod(p)
            new = [p for p in new if not p.deleting]
            status[ns + "/" + name] = {
                "observedGeneration": d["metadata"].get("generation", 1),
                "replicas": len(mine), "updatedReplicas": len(new),
                "readyReplicas": sum(p.ready for p in mine),
                "availableReplicas": sum(p.ready for p in new)}
        for pod in list(self.pods.values()):
            if (pod.namespace, pod.deployment) not in wanted:
                self.delete_pod(pod)
            self.tend(pod) if pod.key in self.pods else None
        for pod in self.pods.values():
            self.write_hosts(pod)
        return status

    def finalize_namespaces(self):
        for ns, o in list(self.objs["namespaces"].items()):
            if not o["metadata"].get("deletionTimestamp"):
                continue
            if any(p.namespace == ns for p in self.pods.values()):
                continue
            with self.c.locked():
                objs = self.c.objects()
                objs["namespaces"].pop(ns, None)
                for k in [k for k in objs["objects"] if k.startswith(ns + "/")]:
                    del objs["objects"][k]
                objs.get("pod_deletes", {}).pop(ns, None)
                self.c.save_objects(objs)
            self.events = [e for e in self.events if e["metadata"]["namespace"] != ns]

    # ---- Services ----
    def endpoint(self, ns, selector, target):
        """(address, port) of the ready pod that a Service port leads to, or None."""
        pods = sorted((p for p in self.pods.values() if p.namespace == ns and p.ready and
                       not p.deleting and all(p.labels.get(k) == v for k, v in selector.items())),
                      key=lambda p: p.created)
        if not pods:
            return None
        pod = pods[0]
        port = target
        if isinstance(port, str) and not port.isdigit():
            port = next((x["containerPort"] for x in pod.container.get("ports") or []
                         if x.get("name") == port), None)
            if port is None:
                return None
        return pod.ip, int(port)

    def services_step(self):
        """What kube-proxy does: each Service port's address translated to a ready pod's, in the
        node's netfilter tables, so that the pod sees its real caller. A Service address is
        also an address of the node: without a ready pod its connections are refused."""
        rules = []
        for svc in sorted(self.of_kind("Service"), key=lambda s: (s["metadata"]["namespace"],
                                                                 s["metadata"]["name"])):
            ns = svc["metadata"]["namespace"]
            addr = svc.get("spec", {}).get("clusterIP")
            if not addr or addr == "None" or not self.ns_alive(ns):
                continue
            if addr not in self.addresses:
                netns.ip("addr", "add", addr + "/32", "dev", BRIDGE, check=False)
                self.addresses.add(addr)
            selector = svc.get("spec", {}).get("selector") or {}
            for p in svc.get("spec", {}).get("ports") or []:
                to = self.endpoint(ns, selector, p.get("targetPort", p["port"]))
                if to:
                    rules.append("ip daddr %s tcp dport %d dnat to %s:%d" % (addr, p["port"], *to))
        text = ("table ip standin {}\nflush table ip standin\ntable ip standin {\n"
                "  chain pre { type nat hook prerouting priority -100; policy accept;\n%s  }\n"
                "  chain out { type nat hook output priority -100; policy accept;\n%s  }\n}\n")
        body = "".join("    %s\n" % r for r in rules)
        text = text % (body, body)
        if text != self.nat_text:
            r = subprocess.run(["nft", "-f", "-"], input=text, capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("nft: %s" % r.stderr.strip())
            self.nat_text = text

    def node_port(self, container_port):
        for svc in self.of_kind("Service"):
            if not self.ns_alive(svc["metadata"]["namespace"]):
                continue
            for p in svc.get("spec", {}).get("ports") or []:
                if p.get("nodePort") == container_port:
                    to = self.endpoint(svc["metadata"]["namespace"],
                                       svc.get("spec", {}).get("selector") or {},
                                       p.get("targetPort", p["port"]))
                    return netns.dial(*to) if to else None
        return None

    # ---- the loop ----
    def save(self, status):
        pods = {p.key: p.record() for p in self.pods.values()}
        state.write_json(self.c.path("pods.json"), pods)
        state.write_json(self.c.path("status.json"), status)
        with lock:
            state.write_json(self.c.path("events.json"), self.events)

    def shutdown(self):
        for pod in list(self.pods.values()):
            self.delete_pod(pod, grace=1.0)
        deadline = time.time() + 10
        while self.pods and time.time() < deadline:
            for pod in list(self.pods.values()):
                self.tend(pod)
            time.sleep(0.05)
        for pod in list(self.pods.values()):
            self.kill(pod, signal.SIGKILL)
            pod.kill_at = 0
            pod.proc and pod.proc.wait()
            self.finish(pod)

    def run(self, host_listeners):
        for container_port, s in host_listeners:
            netns.serve(s, lambda cp=container_port: self.node_port(cp))
        netns.ip("addr", "add", API_ADDRESS + "/32", "dev", BRIDGE)
        self.api = api.Api(self, self.c.path("node", "api"))
        self.api.serve()
        state.write_text(self.c.path("node.ready"), str(os.getpid()))
        while not self.stop:
            if self.owner and not state.alive(self.owner):
                # The test that made the cluster has ended without deleting it.
                sys.stderr.write("the owner %s has ended: stopping the node\n" % self.owner[0])
                break
            try:
                self.objs = self.c.objects()
                self.services_step()
                status = self.reconcile()
                self.finalize_namespaces()
                self.save(status)
            except Exception as e:  # keep serving: a bad object must not stop the node
                import traceback
                traceback.print_exc()
            time.sleep(LOOP)
        self.shutdown()


def main(name):
    import shutil
    for tool in ("nft", "openssl"):
        if shutil.which(tool) is None:
            sys.stderr.write("the stand-in's node needs %s (scripts/setup installs it)\n" % tool)
            return 1
    c = state.Cluster(name)
    info = c.info()
    node_ns = info["netns"]
    netns.add(node_ns)
    netns.ip("link", "add", BRIDGE, "type", "bridge", ns=node_ns)
    netns.ip("addr", "add", GATEWAY + "/16", "dev", BRIDGE, ns=node_ns)
    netns.ip("link", "set", BRIDGE, "up", ns=node_ns)
    subprocess.run(["ip", "netns", "exec", node_ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1",
                    "net.ipv4.conf.all.send_redirects=0", "net.ipv4.conf.%s.send_redirects=0" % BRIDGE],
                   check=True, capture_output=True)
    # The host ports listen on this machine; everything opened afterwards is in the node.
    listeners = []
    for m in info.get("ports", []):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((m.get("listenAddress", "127.0.0.1"), m["hostPort"]))
        s.listen(128)
        listeners.append((m["containerPort"], s))
    netns.enter(node_ns)
    node = Node(c)

    def stop(*_):
        node.stop = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    node.run(listeners)
    netns.delete(node_ns)
