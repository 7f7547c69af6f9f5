"""The node's Kubernetes API, as much of it as programs inside pods use: the pod list and single
pods of a namespace, read with a service account token over TLS at the address that
KUBERNETES_SERVICE_HOST names. A token is good only for its own service account, and a read
is allowed only where a Role bound to that account grants it, as the API server's RBAC does."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import threading

ADDRESS = "10.96.0.1"
NAMES = ["kubernetes", "kubernetes.default", "kubernetes.default.svc",
         "kubernetes.default.svc.cluster.local"]


def make_certificate(folder):
    """A self-signed certificate for the API address: the pods' ca.crt is the certificate itself."""
    os.makedirs(folder, exist_ok=True)
    key, crt = os.path.join(folder, "api.key"), os.path.join(folder, "ca.crt")
    san = ",".join(["IP:" + ADDRESS] + ["DNS:" + n for n in NAMES])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "7", "-subj", "/CN=kube-apiserver", "-addext",
                    "subjectAltName=" + san], check=True, capture_output=True)
    return key, crt


class Api:
    def __init__(self, node, folder):
        self.node = node
        self.secret = os.urandom(32)
        self.key, self.crt = make_certificate(folder)

    # ---- tokens ----
    def token(self, namespace, account):
        subject = "%s:%s" % (namespace, account)
        mac = hmac.new(self.secret, subject.encode(), hashlib.sha256).hexdigest()
        return base64.urlsafe_b64encode(subject.encode()).decode().rstrip("=") + "." + mac

    def subject(self, token):
        head, _, mac = token.partition(".")
        try:
            subject = base64.urlsafe_b64decode(head + "=" * (-len(head) % 4)).decode()
        except (ValueError, UnicodeDecodeError):
            return None
        want = hmac.new(self.secret, subject.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, mac) or ":" not in subject:
            return None
        return tuple(subject.split(":", 1))

    # ---- RBAC ----
    def allowed(self, subject, namespace, verb):
        ns, account = subject
        node = self.node
        for binding in node.of_kind("RoleBinding", namespace):
            ref = binding.get("roleRef") or {}
            if ref.get("kind") != "Role":
                continue
            if not any(s.get("kind") == "ServiceAccount" and s.get("name") == account and
                       (s.get("namespace") or namespace) == ns
                       for s in binding.get("subjects") or []):
                continue
            role = node.find(namespace, "Role", ref.get("name", ""))
            for rule in (role or {}).get("rules") or []:
                if not ("" in (rule.get("apiGroups") or []) or "*" in (rule.get("apiGroups") or [])):
                    continue
                if not {"pods", "*"} & set(rule.get("resources") or []):
                    continue
                if {verb, "*"} & set(rule.get("verbs") or []):
                    return True
        return False

    # ---- serving ----
    def answer(self, method, path, authorization):
        """(status, JSON value) of one request."""
        def status(code, reason, message):
            return code, {"kind": "Status", "apiVersion": "v1", "metadata": {},
                          "status": "Failure", "message": message, "reason": reason,
                          "code": code}

        token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""
        subject = self.subject(token.strip()) if token else None
        if subject is None:
            return status(401, "Unauthorized", "Unauthorized")
        m = re.fullmatch(r"/api/v1/namespaces/([a-z0-9-]+)/pods(?:/([a-z0-9.-]+))?", path)
        user = "system:serviceaccount:%s:%s" % subject
        if method != "GET" or m is None:
            return status(403, "Forbidden", 'forbidden: User "%s" cannot %s path "%s"' %
                          (user, method.lower(), path))
        namespace, name = m.group(1), m.group(2)
        verb = "get" if name else "list"
        if not self.allowed(subject, namespace, verb):
            what = 'pods "%s"' % name if name else "pods"
            return status(403, "Forbidden", '%s is forbidden: User "%s" cannot %s resource "pods" '
                          'in API group "" in the namespace "%s"' % (what, user, verb, namespace))
        import kubectl_cmd
        records = [p.record() for p in list(self.node.pods.values()) if p.namespace == namespace]
        pods = [kubectl_cmd.pod_json(r) for r in sorted(records, key=lambda r: r["name"])]
        if name:
            pod = next((p for p in pods if p["metadata"]["name"] == name), None)
            if pod is None:
                return status(404, "NotFound", 'pods "%s" not found' % name)
            return 200, pod
        return 200, {"kind": "PodList", "apiVersion": "v1", "metadata": {"resourceVersion": ""},
                     "items": pods}

    def serve(self):
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.reply()

            def do_POST(self):
                self.reply()

            def reply(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(min(length, 1 << 20))
                code, value = api.answer(self.command, self.path.split("?", 1)[0],
                                         self.headers.get("Authorization", ""))
                body = json.dumps(value).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer((ADDRESS, 443), Handler, bind_and_activate=False)
        server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.server_bind()
        server.server_activate()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.crt, self.key)
        # The handshake happens in the connection's own thread, not in the accepting one.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server
