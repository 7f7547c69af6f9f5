"""Orders: takes an order, charges it through the payment provider and keeps it in Postgres.

This example program does not announce new orders on Kafka (orders.created): the scenarios that
check those messages need a Kafka broker, which the local cluster stand-in does not have."""

import json
import os
import re
import threading
import urllib.error
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import psycopg2

DATABASE_URL = os.environ["DATABASE_URL"]
PAYMENTS = os.environ["PAYMENTS_URL"].rstrip("/")
TIMEOUT = float(re.sub(r"s$", "", os.environ.get("PAYMENTS_TIMEOUT", "2s")))
local = threading.local()
created = 0
counter = threading.Lock()


def db():
    conn = getattr(local, "conn", None)
    if conn is None or conn.closed:
        conn = local.conn = psycopg2.connect(DATABASE_URL, connect_timeout=5)
        conn.autocommit = True
    return conn


def prepare():
    with db().cursor() as cur:
        cur.execute("""CREATE TABLE IF NOT EXISTS orders (
            id text PRIMARY KEY, customer_id text NOT NULL, status text NOT NULL,
            total numeric(12, 2) NOT NULL, lines jsonb NOT NULL DEFAULT '[]',
            idempotency_key text UNIQUE)""")


def order_json(r):
    return {"id": r[0], "customerId": r[1], "status": r[2], "total": float(r[3]),
            "lines": r[4] or []}


def read(oid):
    with db().cursor() as cur:
        cur.execute("SELECT id, customer_id, status, total, lines FROM orders WHERE id = %s",
                    (oid,))
        r = cur.fetchone()
    return order_json(r) if r else None


def charge(reference, amount):
    """(status, answer) of the payment provider for one order."""
    body = json.dumps({"reference": reference, "amount": amount, "currency": "EUR"}).encode()
    req = urllib.request.Request(PAYMENTS + "/payments", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        try:
            return e.code, json.loads(e.read() or b"{}")
        except ValueError:
            return e.code, {}
    except (urllib.error.URLError, OSError, ValueError) as e:
        return 0, {"message": str(e)}


def valid(order):
    if not isinstance(order, dict) or not isinstance(order.get("customerId"), str):
        return False
    lines = order.get("lines")
    return isinstance(lines, list) and lines and all(
        isinstance(l, dict) and isinstance(l.get("sku"), str) and
        isinstance(l.get("quantity"), int) and l["quantity"] >= 1 and
        isinstance(l.get("price"), (int, float)) for l in lines)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, value, kind="application/json"):
        body = (value if isinstance(value, bytes) else json.dumps(value).encode())
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def problem(self, status, title):
        self.answer(status, {"title": title}, "application/problem+json")

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not 0 <= length <= 1 << 20:
            return None
        try:
            return json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            return None

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/health":
            try:
                prepare()
                return self.answer(200, {"status": "ok"})
            except psycopg2.Error as e:
                return self.problem(503, "the database cannot be reached: %s" % e)
        if path == "/metrics":
            text = "# TYPE orders_created_total counter\norders_created_total %d\n" % created
            return self.answer(200, text.encode(), "text/plain; version=0.0.4")
        m = re.fullmatch(r"/orders/([^/]+)", path)
        if not m:
            return self.problem(404, "no such path")
        o = read(urllib.parse.unquote(m.group(1)))
        if o is None:
            return self.problem(404, "no such order")
        self.answer(200, o)

    def do_POST(self):
        global created
        path = urllib.parse.urlsplit(self.path).path
        m = re.fullmatch(r"/orders/([^/]+)/cancel", path)
        if m:
            return self.cancel(urllib.parse.unquote(m.group(1)))
        if path != "/orders":
            return self.problem(404, "no such path")
        order = self.body()
        if not valid(order):
            return self.problem(400, "an order needs a customerId and at least one line")
        key = self.headers.get("Idempotency-Key") or None
        if key:
            with db().cursor() as cur:
                cur.execute("SELECT id FROM orders WHERE idempotency_key = %s", (key,))
                r = cur.fetchone()
            if r:
                return self.answer(201, read(r[0]))
        oid = "o-" + uuid.uuid4().hex[:12]
        total = round(sum(l["price"] * l["quantity"] for l in order["lines"]), 2)
        status, paid = charge(oid, total)
        if status == 402:
            return self.problem(402, "the payment was declined: %s" %
                                (paid.get("code") or paid.get("message") or "no reason given"))
        if status not in (200, 201):
            return self.problem(503, "the payment provider cannot take the payment (%s)" %
                                (status or paid.get("message")))
        with db().cursor() as cur:
            cur.execute("INSERT INTO orders (id, customer_id, status, total, lines, "
                        "idempotency_key) VALUES (%s, %s, 'paid', %s, %s, %s)",
                        (oid, order["customerId"], total, json.dumps(order["lines"]), key))
        with counter:
            created += 1
        print("order %s of %s paid: %.2f" % (oid, order["customerId"], total), flush=True)
        self.answer(201, read(oid))

    def cancel(self, oid):
        o = read(oid)
        if o is None:
            return self.problem(404, "no such order")
        if o["status"] == "shipped":
            return self.problem(409, "the order has shipped already")
        with db().cursor() as cur:
            cur.execute("UPDATE orders SET status = 'cancelled' WHERE id = %s", (oid,))
        self.answer(200, read(oid))

    def log_message(self, fmt, *args):
        print("%s %s" % (self.address_string(), fmt % args), flush=True)


if __name__ == "__main__":
    try:
        prepare()
    except psycopg2.Error as e:
        print("the database is not there yet (%s); /health says so" % str(e).strip(), flush=True)
    print("new orders are not announced on Kafka by this example program", flush=True)
    print("orders listens on 8080", flush=True)
    ThreadingHTTPServer(("0.0.0.0", 8080), Handler).serve_forever()
