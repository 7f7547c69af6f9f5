#!/usr/bin/env python3
"""Stand-ins for the servers the agent talks to over HTTP, for its tests.

standin.py ROLE: serves on a free loopback port and prints it. Roles:
  s3       path-style S3 that checks AWS signature version 4 (its own implementation)
  sqs      the SQS query API (CreateQueue, GetQueueUrl, SendMessage, ListQueues, PurgeQueue)
  consul   Consul's key store and service registration
  registry a schema registry
  proxy    a recording proxy's admin port (records, stubs, fault, seen), token "tok"
  echo     answers every request with what it received, as JSON
  kube     the pod list of namespace "flow-1", for the service account token "sa-token"
Every role answers GET /_log with the requests it saw.
"""
import base64, datetime, hashlib, hmac, json, sys, threading, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROLE = sys.argv[1]
ACCESS, SECRET, REGION = "AKTEST", "test-secret", "us-east-1"
lock = threading.Lock()
log = []
buckets = {}      # name -> {key: (body, headers, etag, time)}
queues = {}       # name -> [messages]
kv = {}
services = {}
subjects = {}
records = [
    {"seq": 1, "time": "2026-01-01T00:00:00.5Z", "method": "POST", "path": "/",
     "remoteIP": "10.0.0.7", "status": 200,
     "requestBody": "Action=SendMessage&QueueUrl=http%3A%2F%2Fsqs%3A9324%2F000%2Fjobs&MessageBody=hi"
                    "&MessageAttribute.1.Name=k&MessageAttribute.1.Value.StringValue=v"},
]


def sign(method, path, query, headers, signed, payload_hash, amz_date):
    canon_q = "&".join(sorted(
        urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~")
        for k, vs in query.items() for v in vs))
    canon_h = "".join(f"{h}:{headers[h].strip()}\n" for h in signed)
    creq = "\n".join([method, urllib.parse.quote(path, safe="/-_.~"), canon_q, canon_h,
                      ";".join(signed), payload_hash])
    date = amz_date[:8]
    scope = f"{date}/{REGION}/s3/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
    k = ("AWS4" + SECRET).encode()
    for part in (date, REGION, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="application/xml", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(u.path)
        query = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        data = self.body()
        with lock:
            log.append({"method": self.command, "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": base64.b64encode(data).decode()})
        if path == "/_log":
            with lock:
                return self.answer(200, json.dumps(log), "application/json")
        getattr(self, "role_" + ROLE)(path, query, data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    def role_echo(self, path, query, data):
        out = {"method": self.command, "path": self.path,
               "headers": {k.lower(): v for k, v in self.headers.items()},
               "body": data.decode("utf-8", "replace")}
        if path == "/binary":
            return self.answer(201, b"\x00\xffok", "application/octet-stream", {"X-Kind": "bin"})
        self.answer(200, json.dumps(out), "application/json", {"X-Echo": "yes"})

    def role_s3(self, path, query, data):
        auth = self.headers.get("Authorization", "")
        try:
            fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
            signed = fields["SignedHeaders"].split(";")
            headers = {k.lower(): v for k, v in self.headers.items()}
            payload = headers["x-amz-content-sha256"]
            if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(data).hexdigest():
                raise ValueError("payload hash")
            want = sign(self.command, path, query, headers, signed, payload, headers["x-amz-date"])
            if fields["Credential"].split("/")[0] != ACCESS or fields["Signature"] != want:
                raise ValueError("signature")
        except Exception as e:  # noqa: BLE001 - any fault in the header is a refusal
            return self.answer(403, f"<Error><Code>SignatureDoesNotMatch</Code><Message>{e}</Message></Error>")
        parts = path.lstrip("/").split("/", 1)
        bucket, key = parts[0], (parts[1] if len(parts) > 1 else "")
        with lock:
            if not bucket:
                names = "".join(f"<Bucket><Name>{b}</Name></Bucket>" for b in sorted(buckets))
                return self.answer(200, f"<ListAllMyBucketsResult><Buckets>{names}</Buckets></ListAllMyBucketsResult>")
            if self.command == "PUT" and not key:
                if bucket in buckets:
                    return self.answer(409, "<Error><Code>BucketAlreadyOwnedByYou</Code></Error>")
                buckets[bucket] = {}
                return self.answer(200)
            if bucket not in buckets:
                return self.answer(404, "<Error><Code>NoSuchBucket</Code><Message>no bucket</Message></Error>")
            objs = buckets[bucket]
            if self.command == "GET" and not key:
                items = "".join(
                    f"<Contents><Key>{k.replace('&', '&amp;').replace('<', '&lt;')}</Key>"
                    f"<LastModified>{v[3]}</LastModified><ETag>&quot;{v[2]}&quot;</ETag></Contents>"
                    for k, v in sorted(objs.items()))
                return self.answer(200, f"<ListBucketResult><IsTruncated>false</IsTruncated>{items}</ListBucketResult>")
            if self.command == "PUT":
                meta = {k.lower(): v for k, v in self.headers.items() if k.lower().startswith("x-amz-meta-")}
                meta["content-type"] = self.headers.get("Content-Type", "")
                etag = hashlib.md5(data).hexdigest()
                now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
                objs[key] = (data, meta, etag, now)
                return self.answer(200, headers={"ETag": f'"{etag}"'})
            if key not in objs:
                return self.answer(404, "<Error><Code>NoSuchKey</Code></Error>")
            if self.command == "DELETE":
                del objs[key]
                return self.answer(204)
            body, meta, etag, _ = objs[key]
            extra = {k: v for k, v in meta.items() if k != "content-type"}
            extra["ETag"] = f'"{etag}"'
            return self.answer(200, body, meta.get("content-type") or "binary/octet-stream", extra)

    def role_sqs(self, path, query, data):
        form = {k: v[0] for k, v in urllib.parse.parse_qs(data.decode(), keep_blank_values=True).items()}
        action = form.get("Action")
        base = f"http://127.0.0.1:{self.server.server_port}/000/"
        with lock:
            if action == "CreateQueue":
                queues.setdefault(form["QueueName"], [])
                out = f"<CreateQueueResponse><CreateQueueResult><QueueUrl>{base}{form['QueueName']}</QueueUrl></CreateQueueResult></CreateQueueResponse>"
            elif action == "GetQueueUrl":
                if form["QueueName"] not in queues:
                    return self.answer(400, "<ErrorResponse><Error><Code>AWS.SimpleQueueService.NonExistentQueue</Code><Message>The specified queue does not exist.</Message></Error></ErrorResponse>")
                out = f"<GetQueueUrlResponse><GetQueueUrlResult><QueueUrl>{base}{form['QueueName']}</QueueUrl></GetQueueUrlResult></GetQueueUrlResponse>"
            elif action == "ListQueues":
                urls = "".join(f"<QueueUrl>{base}{q}</QueueUrl>" for q in sorted(queues))
                out = f"<ListQueuesResponse><ListQueuesResult>{urls}</ListQueuesResult></ListQueuesResponse>"
            elif action == "SendMessage":
                queues[form["QueueUrl"].rsplit("/", 1)[1]].append(form)
                out = "<SendMessageResponse><SendMessageResult><MessageId>1</MessageId></SendMessageResult></SendMessageResponse>"
            elif action == "PurgeQueue":
                queues[form["QueueUrl"].rsplit("/", 1)[1]] = []
                out = "<PurgeQueueResponse/>"
            elif action == "_Count":
                return self.answer(200, json.dumps({q: len(m) for q, m in queues.items()}), "application/json")
            else:
                return self.answer(400, "<ErrorResponse><Error><Message>unknown action</Message></Error></ErrorResponse>")
        self.answer(200, out)

    def role_consul(self, path, query, data):
        with lock:
            if path == "/v1/agent/service/register":
                s = json.loads(data)
                services[s["ID"]] = s
                return self.answer(200, "", "application/json")
            if path == "/_services":
                return self.answer(200, json.dumps(services), "application/json")
            if path.startswith("/v1/kv/"):
                key = path[len("/v1/kv/"):]
                if self.command == "PUT":
                    kv[key] = data
                    return self.answer(200, "true", "application/json")
                if self.command == "DELETE":
                    if "recurse" in query:
                        for k in [k for k in kv if k.startswith(key)]:
                            del kv[k]
                    else:
                        kv.pop(key, None)
                    return self.answer(200, "true", "application/json")
                if key in kv:
                    return self.answer(200, json.dumps([{"Key": key, "Value": base64.b64encode(kv[key]).decode()}]), "application/json")
                if key == "" and "recurse" in query:
                    return self.answer(200, json.dumps([{"Key": k, "Value": base64.b64encode(v).decode()} for k, v in sorted(kv.items())]), "application/json")
                return self.answer(404, "", "application/json")
        self.answer(404, "", "text/plain")

    def role_registry(self, path, query, data):
        with lock:
            if self.command == "POST" and path.endswith("/versions"):
                subject = path.split("/")[2]
                body = json.loads(data)
                if body.get("schema") == "bad":
                    return self.answer(422, json.dumps({"error_code": 42201, "message": "Invalid schema"}), "application/json")
                subjects[subject] = body
                return self.answer(200, json.dumps({"id": len(subjects)}), "application/json")
            if path == "/_subjects":
                return self.answer(200, json.dumps(subjects), "application/json")
        self.answer(404, "", "application/json")

    def role_proxy(self, path, query, data):
        if self.headers.get("Authorization") != "Bearer tok":
            return self.answer(401, json.dumps({"error": "no token"}), "application/json")
        if path == "/records":
            return self.answer(200, json.dumps(records), "application/json")
        if path == "/seen":
            return self.answer(200, "7", "application/json")
        if path in ("/stubs", "/fault", "/records/clear"):
            if path == "/stubs" and b'"refuse"' in data:
                return self.answer(400, json.dumps({"error": "the stub is refused"}), "application/json")
            return self.answer(200, "{}", "application/json")
        self.answer(404, "{}", "application/json")


    def role_kube(self, path, query, data):
        if self.headers.get("Authorization") != "Bearer sa-token":
            return self.answer(401, json.dumps({"kind": "Status", "code": 401}), "application/json")
        if path != "/api/v1/namespaces/flow-1/pods":
            return self.answer(404, json.dumps({"kind": "Status", "code": 404}), "application/json")
        pods = [{"metadata": {"name": "billing-6f7d", "labels": {"app.kubernetes.io/name": "billing"}},
                 "status": {"podIP": "10.0.0.7"}},
                {"metadata": {"name": "orders-proxy-1", "labels": {"app.kubernetes.io/name": "orders-proxy"}},
                 "status": {"podIP": "10.0.0.8"}},
                {"metadata": {"name": "pending"}, "status": {}}]
        self.answer(200, json.dumps({"kind": "PodList", "items": pods}), "application/json")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
