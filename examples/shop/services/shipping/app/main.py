"""Shipping: books a carrier for every order placed (orders.created on Kafka, Avro in the
schema registry's framing, read with the schema of orders' contract), keeps the shipment in
Postgres and announces it on RabbitMQ (exchange shipping, routing key shipment.scheduled)."""

import datetime
import json
import os
import struct
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pika
import psycopg2

TOPIC = "orders.created"
EXCHANGE, ROUTING = "shipping", "shipment.scheduled"
CARRIER = os.environ.get("CARRIER", "standard")
scheduled = {}
counter = threading.Lock()


class Reader:
    """Avro binary decoding of the few types that OrderCreated uses."""

    def __init__(self, data):
        self.data, self.i = data, 0

    def long(self):
        shift = n = 0
        while True:
            b = self.data[self.i]
            self.i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return (n >> 1) ^ -(n & 1)

    def string(self):
        n = self.long()
        s = self.data[self.i:self.i + n].decode()
        self.i += n
        return s

    def double(self):
        v = struct.unpack("<d", self.data[self.i:self.i + 8])[0]
        self.i += 8
        return v

    def array(self, item):
        out = []
        while True:
            n = self.long()
            if n == 0:
                return out
            if n < 0:
                n = -n
                self.long()  # the block's size in bytes
            out += [item() for _ in range(n)]


def order_created(value):
    if len(value) < 5 or value[0] != 0:
        raise ValueError("not in the schema registry's framing")
    r = Reader(value[5:])
    order = {"orderId": r.string(), "customerId": r.string(), "total": r.double(),
             "currency": r.string()}
    order["lines"] = r.array(lambda: {"sku": r.string(), "quantity": r.long()})
    order["coupon"] = r.string() if r.long() == 1 else None
    order["createdAt"] = r.long()
    return order


def db():
    conn = psycopg2.connect(os.environ["DATABASE_URL"], connect_timeout=5)
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute("""CREATE TABLE IF NOT EXISTS shipments (
            id text PRIMARY KEY, order_id text NOT NULL UNIQUE, carrier text NOT NULL,
            eta date NOT NULL, parcels integer NOT NULL)""")
    return conn


def announcer():
    conn = pika.BlockingConnection(pika.URLParameters(os.environ["AMQP_URL"]))
    ch = conn.channel()
    ch.exchange_declare(EXCHANGE, "topic", durable=True)
    return ch


def schedule(conn, channel, order):
    """Books the order once: a second message of the same order changes nothing."""
    shipment = {"shipmentId": "s-" + uuid.uuid4().hex[:10], "orderId": order["orderId"],
                "carrier": CARRIER,
                "eta": (datetime.date.today() + datetime.timedelta(days=2)).isoformat(),
                "parcels": max(1, sum(l["quantity"] for l in order["lines"]))}
    with conn.cursor() as cur:
        cur.execute("INSERT INTO shipments (id, order_id, carrier, eta, parcels) "
                    "VALUES (%(shipmentId)s, %(orderId)s, %(carrier)s, %(eta)s, %(parcels)s) "
                    "ON CONFLICT (order_id) DO NOTHING RETURNING id", shipment)
        if cur.fetchone() is None:
            print("order %s is booked already" % order["orderId"], flush=True)
            return
    channel.basic_publish(EXCHANGE, ROUTING, json.dumps(shipment).encode(),
                          pika.BasicProperties(content_type="application/json", delivery_mode=2))
    with counter:
        scheduled[CARRIER] = scheduled.get(CARRIER, 0) + 1
    print("order %s: shipment %s with %s" % (order["orderId"], shipment["shipmentId"], CARRIER),
          flush=True)


def consume():
    from kafka import KafkaConsumer
    while True:
        try:
            conn, channel = db(), announcer()
            consumer = KafkaConsumer(TOPIC, bootstrap_servers=os.environ["KAFKA_BROKERS"].split(","),
                                     group_id="shipping", enable_auto_commit=False,
                                     auto_offset_reset="earliest")
            print("shipping reads %s" % TOPIC, flush=True)
            for message in consumer:
                try:
                    order = order_created(message.value)
                except (ValueError, IndexError, UnicodeDecodeError) as e:
                    print("dropped a message that is not an OrderCreated: %s" % e, flush=True)
                else:
                    schedule(conn, channel, order)
                consumer.commit()
        except Exception as e:  # any broker or database failure: start over
            print("%s: %s; starting again" % (type(e).__name__, e), flush=True)
            time.sleep(1)


class Metrics(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/metrics":
            self.send_response(404)
            self.end_headers()
            return
        with counter:
            lines = ["# TYPE shipments_scheduled_total counter"] + [
                'shipments_scheduled_total{carrier="%s"} %d' % kv for kv in sorted(scheduled.items())]
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    threading.Thread(target=consume, daemon=True).start()
    ThreadingHTTPServer(("0.0.0.0", 9090), Metrics).serve_forever()
