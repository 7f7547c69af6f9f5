"""The shop's public API: carts in Redis, product pages from the catalogue's cache or the
catalogue itself (protobuf), and the checkout, which places the order with the orders service."""

import json
import os
import re
import struct
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import redis

DURATION = re.compile(r"^(\d+)(s|m|h)$")


def seconds(text):
    m = DURATION.match(text.strip())
    if not m:
        raise SystemExit("CART_TTL is not a duration like 90s, 10m or 24h: %r" % text)
    return int(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)]


host, _, port = os.environ["REDIS_ADDR"].rpartition(":")
STORE = redis.Redis(host=host, port=int(port), socket_timeout=5)
ORDERS = os.environ["ORDERS_URL"].rstrip("/")
CATALOG = os.environ["CATALOG_URL"].rstrip("/")
CART_TTL = seconds(os.environ.get("CART_TTL", "24h"))


class Unavailable(Exception):
    pass


def call(method, url, body=None, headers=None, timeout=5):
    """(status, body bytes) of one call to another service; Unavailable when it cannot be made."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (urllib.error.URLError, OSError) as e:
        raise Unavailable(str(e))


def read_product(data):
    """shop.catalog.v1.Product from its wire bytes."""
    out, i = {"id": "", "name": "", "price": 0.0, "stock": 0}, 0

    def varint():
        nonlocal i
        shift = n = 0
        while True:
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    while i < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = varint()
            if number == 4:
                out["stock"] = value - (1 << 64) if value >= 1 << 63 else value
        elif wire == 1:
            if number == 3:
                out["price"] = struct.unpack("<d", data[i:i + 8])[0]
            i += 8
        elif wire == 2:
            n = varint()
            if number in (1, 2):
                out[{1: "id", 2: "name"}[number]] = data[i:i + n].decode()
            i += n
        elif wire == 5:
            i += 4
        else:
            raise ValueError("wire type %d" % wire)
    return out


def product(pid):
    """The product, from the catalogue's cache when it is there; None when there is none."""
    cached = STORE.get("product:" + pid)
    if cached is not None:
        return json.loads(cached)
    status, body = call("GET", "%s/products/%s" % (CATALOG, urllib.parse.quote(pid, safe="")))
    if status == 404:
        return None
    if status != 200:
        raise Unavailable("the catalogue answered %d" % status)
    return read_product(body)


def page(p):
    return {"id": p["id"], "name": p["name"], "price": p["price"], "inStock": p["stock"] > 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, value, kind="application/json"):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def problem(self, status, title):
        self.answer(status, {"title": title}, "application/problem+json")

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not 0 < length <= 1 << 20:
            return None
        try:
            return json.loads(self.rfile.read(length))
        except ValueError:
            return None

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/health":
            return self.answer(200, {"status": "ok"})
        m = re.fullmatch(r"/products/([^/]+)", path)
        if not m:
            return self.problem(404, "no such path")
        try:
            p = product(urllib.parse.unquote(m.group(1)))
        except (Unavailable, redis.RedisError, ValueError) as e:
            return self.problem(503, "the catalogue cannot answer: %s" % e)
        if p is None:
            return self.problem(404, "no such product")
        self.answer(200, page(p))

    def do_PUT(self):
        m = re.fullmatch(r"/carts/([^/]+)/items", urllib.parse.urlsplit(self.path).path)
        if not m:
            return self.problem(404, "no such path")
        cart_id = urllib.parse.unquote(m.group(1))
        item = self.body()
        if not isinstance(item, dict) or not isinstance(item.get("sku"), str) or \
                not isinstance(item.get("quantity"), int) or item["quantity"] < 1:
            return self.problem(400, "an item needs a sku and a quantity of at least 1")
        if not isinstance(item.get("price"), (int, float)):
            # Without a price of its own the item takes the catalogue's.
            try:
                p = product(item["sku"])
            except (Unavailable, redis.RedisError, ValueError) as e:
                return self.problem(503, "the catalogue cannot answer: %s" % e)
            if p is None:
                return self.problem(404, "no such product: %s" % item["sku"])
            item["price"] = p["price"]
        key = "cart:" + cart_id
        raw = STORE.get(key)
        cart = json.loads(raw) if raw else {"id": cart_id, "items": []}
        cart["items"].append({"sku": item["sku"], "quantity": item["quantity"],
                              "price": item["price"]})
        cart["total"] = round(sum(i["price"] * i["quantity"] for i in cart["items"]), 2)
        STORE.set(key, json.dumps(cart), ex=CART_TTL)
        self.answer(200, cart)

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != "/checkout":
            return self.problem(404, "no such path")
        order = self.body()
        if not isinstance(order, dict) or not isinstance(order.get("cartId"), str) or \
                not isinstance(order.get("customerId"), str):
            return self.problem(400, "a checkout needs a cartId and a customerId")
        raw = STORE.get("cart:" + order["cartId"])
        cart = json.loads(raw) if raw else {"items": [], "total": 0}
        lines = [{"sku": i["sku"], "quantity": i["quantity"], "price": i["price"]}
                 for i in cart["items"]]
        if not lines:
            return self.problem(400, "the cart %s is empty" % order["cartId"])
        placed = {"customerId": order["customerId"], "lines": lines}
        headers = {}
        if self.headers.get("Idempotency-Key"):
            headers["Idempotency-Key"] = self.headers["Idempotency-Key"]
        try:
            status, body = call("POST", ORDERS + "/orders", placed, headers, timeout=10)
        except Unavailable as e:
            return self.problem(503, "orders cannot be reached: %s" % e)
        try:
            answer = json.loads(body) if body else {}
        except ValueError:
            answer = {}
        if status == 201:
            # The shop's customers see the order placed; its payment is orders' business.
            return self.answer(201, {"id": answer.get("id"), "status": "placed",
                                     "total": answer.get("total")})
        if status == 402:
            return self.problem(402, answer.get("title") or "the payment was declined")
        if status == 400:
            return self.problem(400, answer.get("title") or "orders refused the order")
        return self.problem(503, answer.get("title") or "orders answered %d" % status)

    def log_message(self, fmt, *args):
        print("%s %s" % (self.address_string(), fmt % args), flush=True)


if __name__ == "__main__":
    print("storefront listens on 8080", flush=True)
    ThreadingHTTPServer(("0.0.0.0", 8080), Handler).serve_forever()
