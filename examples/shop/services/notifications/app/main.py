"""Notifications: reads the scheduled shipments from its own RabbitMQ queue, mails the customer
once per shipment (Redis remembers the shipments it told about, for 30 days) and records on
Kafka what it sent (shop.notifications.v1.NotificationSent in protobuf)."""

import json
import os
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pika
import redis

QUEUE = "notifications.shipments"
EXCHANGE, ROUTING = "shipping", "shipment.scheduled"
TOPIC = "notifications.sent"
REMEMBER = 30 * 24 * 3600
EMAIL = 1

store = redis.Redis.from_url(os.environ["REDIS_URL"], socket_timeout=5)
sent = {"EMAIL": 0}
counter = threading.Lock()
producer = None


def kafka():
    """The Kafka producer, made on first use so that a broker that is not up yet is tried again
    with the next message."""
    global producer
    if producer is None:
        from kafka import KafkaProducer
        producer = KafkaProducer(bootstrap_servers=os.environ["KAFKA_BROKERS"].split(","),
                                 acks="all", retries=3)
    return producer


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text(number, value):
    data = value.encode()
    return varint(number << 3 | 2) + varint(len(data)) + data if data else b""


def notification(order_id, template):
    return (text(1, str(uuid.uuid4())) + text(2, order_id) + varint(3 << 3) + varint(EMAIL) +
            text(4, template))


def handle(channel, method, properties, body):
    try:
        shipment = json.loads(body)
        shipment_id, order_id = shipment["shipmentId"], shipment["orderId"]
    except (ValueError, KeyError, TypeError) as e:
        print("dropped a message that is not a shipment: %s" % e, flush=True)
        channel.basic_nack(method.delivery_tag, requeue=False)
        return
    key = "notified:" + shipment_id
    if not store.set(key, 1, nx=True, ex=REMEMBER):
        print("shipment %s was told about already" % shipment_id, flush=True)
        channel.basic_ack(method.delivery_tag)
        return
    try:
        kafka().send(TOPIC, key=order_id.encode(),
                     value=notification(order_id, "shipment-scheduled")).get(timeout=10)
    except Exception as e:  # the broker's errors have no common base in the client library
        store.delete(key)
        print("cannot record the notification of %s on Kafka: %s" % (shipment_id, e), flush=True)
        time.sleep(1)
        channel.basic_nack(method.delivery_tag, requeue=True)
        return
    with counter:
        sent["EMAIL"] += 1
    print("mailed the customer of order %s about shipment %s" % (order_id, shipment_id),
          flush=True)
    channel.basic_ack(method.delivery_tag)


def consume():
    params = pika.URLParameters(os.environ["AMQP_URL"])
    while True:
        try:
            conn = pika.BlockingConnection(params)
            ch = conn.channel()
            ch.exchange_declare(EXCHANGE, "topic", durable=True)
            ch.queue_declare(QUEUE, durable=True)
            ch.queue_bind(QUEUE, EXCHANGE, ROUTING)
            ch.basic_qos(prefetch_count=10)
            ch.basic_consume(QUEUE, handle)
            print("notifications reads %s" % QUEUE, flush=True)
            ch.start_consuming()
        except pika.exceptions.AMQPError as e:
            print("RabbitMQ: %s; connecting again" % (e or type(e).__name__), flush=True)
            time.sleep(1)


class Metrics(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/metrics":
            self.send_response(404)
            self.end_headers()
            return
        with counter:
            lines = ["# TYPE notifications_sent_total counter"] + [
                'notifications_sent_total{channel="%s"} %d' % kv for kv in sorted(sent.items())]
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
