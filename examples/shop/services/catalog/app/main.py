"""The product catalogue: products from Postgres, answered in protobuf (shop.catalog.v1), with
every product read kept in Redis for CACHE_TTL so that the storefront can answer from there."""

import json
import os
import re
import struct
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import psycopg2
import redis

DURATION = re.compile(r"^(\d+)(s|m|h)$")


def seconds(text):
    m = DURATION.match(text.strip())
    if not m:
        raise SystemExit("CACHE_TTL is not a duration like 90s, 10m or 2h: %r" % text)
    return int(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)]


DATABASE_URL = os.environ["DATABASE_URL"]
CACHE = redis.Redis.from_url(os.environ["REDIS_URL"], socket_timeout=5)
TTL = seconds(os.environ.get("CACHE_TTL", "10m"))
local = threading.local()


def db():
    conn = getattr(local, "conn", None)
    if conn is None or conn.closed:
        conn = local.conn = psycopg2.connect(DATABASE_URL, connect_timeout=5)
        conn.autocommit = True
    return conn


# ---- protobuf wire format of the few messages the catalogue speaks ----

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, wire, payload):
    return varint(number << 3 | wire) + payload


def text_field(number, text):
    data = text.encode()
    return field(number, 2, varint(len(data)) + data) if data else b""


def product_bytes(p):
    out = text_field(1, p["id"]) + text_field(2, p["name"])
    if p["price"]:
        out += field(3, 1, struct.pack("<d", p["price"]))
    if p["stock"]:
        out += field(4, 0, varint(p["stock"]))
    return out


def read_fields(data):
    """(number, value) pairs of a message: ints for varints, bytes for length-delimited."""
    i, out = 0, []
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = read_varint(data, i)
        elif wire == 2:
            n, i = read_varint(data, i)
            value, i = data[i:i + n], i + n
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        out.append((number, value))
    return out


def read_varint(data, i):
    shift = n = 0
    while True:
        if i >= len(data):
            raise ValueError("the message ends inside a number")
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


# ---- products ----

def row(r):
    return {"id": r[0], "name": r[1], "price": float(r[2]), "stock": int(r[3])}


def product(pid):
    with db().cursor() as cur:
        cur.execute("SELECT id, name, price, stock FROM products WHERE id = %s", (pid,))
        r = cur.fetchone()
    if r is None:
        return None
    p = row(r)
    CACHE.set("product:" + pid, json.dumps(p), ex=TTL)
    return p


def search(query, limit):
    limit = limit if 0 < limit <= 100 else 20
    with db().cursor() as cur:
        cur.execute("SELECT count(*) FROM products WHERE name ILIKE %s", ("%" + query + "%",))
        total = cur.fetchone()[0]
        cur.execute("SELECT id, name, price, stock FROM products WHERE name ILIKE %s "
                    "ORDER BY id LIMIT %s", ("%" + query + "%", limit))
        found = [row(r) for r in cur.fetchall()]
    return found, total


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, kind="application/x-protobuf"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def problem(self, status, title):
        self.answer(status, json.dumps({"title": title}).encode(), "application/problem+json")

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/health":
            try:
                with db().cursor() as cur:
                    cur.execute("SELECT 1")
                self.answer(200, b"ok\n", "text/plain")
            except psycopg2.Error as e:
                self.problem(503, "the database cannot be reached: %s" % e)
            return
        m = re.fullmatch(r"/products/([^/]+)", path)
        if not m:
            return self.problem(404, "no such path")
        try:
            p = product(urllib.parse.unquote(m.group(1)))
        except (psycopg2.Error, redis.RedisError) as e:
            return self.problem(503, str(e).strip())
        if p is None:
            return self.problem(404, "no such product")
        self.answer(200, product_bytes(p))

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if 0 < length <= 1 << 20 else b""
        if path != "/products/search":
            return self.problem(404, "no such path")
        try:
            query, limit = "", 0
            for number, value in read_fields(body):
                if number == 1 and isinstance(value, bytes):
                    query = value.decode()
                elif number == 2 and isinstance(value, int):
                    limit = value
        except (ValueError, UnicodeDecodeError) as e:
            return self.problem(400, "the body is not a SearchRequest: %s" % e)
        try:
            found, total = search(query, limit)
        except psycopg2.Error as e:
            return self.problem(503, str(e).strip())
        out = b"".join(field(1, 2, varint(len(b)) + b) for b in map(product_bytes, found))
        if total:
            out += field(2, 0, varint(total))
        self.answer(200, out)

    def log_message(self, fmt, *args):
        print("%s %s" % (self.address_string(), fmt % args), flush=True)


def admin():
    """The second port: the catalogue's own liveness, apart from the public one."""
    class Admin(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "3")
            self.end_headers()
            self.wfile.write(b"ok\n")

        def log_message(self, *args):
            pass

    ThreadingHTTPServer(("0.0.0.0", 8081), Admin).serve_forever()


if __name__ == "__main__":
    threading.Thread(target=admin, daemon=True).start()
    print("catalog listens on 8080 (admin on 8081), cache for %ds" % TTL, flush=True)
    ThreadingHTTPServer(("0.0.0.0", 8080), Handler).serve_forever()
