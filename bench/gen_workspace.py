#!/usr/bin/env python3
# Writes a generated large workspace for the benchmarks: services with OpenAPI, Avro and AsyncAPI
# contracts (every fifth a worker) and scenario files over 50 flows that use them.
#
# Usage: bench/gen_workspace.py <folder> <services> <scenario files>
import os, sys

root = sys.argv[1]
SERVICES, FILES, FLOWS = int(sys.argv[2]), int(sys.argv[3]), 50

def write(path, text):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)

def name(i):
    return "svc-%03d" % i

# Every fifth service is a worker that turns a Kafka topic into a RabbitMQ event.
def worker(i):
    return i % 5 == 4

OPENAPI = """openapi: 3.0.3
info: {title: %(n)s, version: "1"}
paths:
  /health:
    get:
      responses:
        "200": {description: ready}
  /items:
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: "#/components/schemas/NewItem"}
      responses:
        "201":
          description: created
          content:
            application/json:
              schema: {$ref: "#/components/schemas/Item"}
        "400":
          description: refused
  /items/{id}:
    get:
      parameters:
        - {name: id, in: path, required: true, schema: {type: string}}
      responses:
        "200":
          description: the item
          content:
            application/json:
              schema: {$ref: "#/components/schemas/Item"}
        "404": {description: unknown}
components:
  schemas:
    NewItem:
      type: object
      required: [name, quantity]
      properties:
        name: {type: string, maxLength: 80}
        quantity: {type: integer, minimum: 1}
        tags: {type: array, items: {type: string}}
    Item:
      type: object
      required: [id, name, quantity]
      properties:
        id: {type: string}
        name: {type: string}
        quantity: {type: integer}
        state: {type: string, enum: [new, ready, gone]}
"""

AVRO = """{"type": "record", "name": "ItemCreated", "namespace": "bench.%(u)s",
 "fields": [{"name": "id", "type": "string"}, {"name": "name", "type": "string"},
            {"name": "quantity", "type": "int"},
            {"name": "at", "type": {"type": "long", "logicalType": "timestamp-millis"}}]}
"""

ASYNCAPI = """asyncapi: 2.6.0
info: {title: %(n)s, version: "1"}
channels:
  item.ready:
    subscribe:
      message:
        payload:
          type: object
          required: [id]
          properties:
            id: {type: string}
            ready: {type: boolean}
"""

services = []
for i in range(SERVICES):
    n = name(i)
    services.append("  %s: { path: services/%s }\n" % (n, n))
    d = "services/%s/" % n
    if worker(i):
        src = name(i - 1)
        write(d + "morlisk.yaml", """name: %(n)s
image: {repository: bench/%(n)s}
worker: true
metrics: {port: 9090}
consumes:
  - topic: %(src)s.items
provides:
  events:
    - rabbitmq: %(n)s/item.ready
      asyncapi: contracts/events.yaml
requires:
  infra:
    kafka: {}
    rabbitmq: {}
    postgres: {database: %(u)s}
""" % {"n": n, "src": src, "u": n.replace("-", "_")})
        write(d + "contracts/events.yaml", ASYNCAPI % {"n": n})
    else:
        calls = ""
        nxt = i + 1
        if nxt < SERVICES and not worker(nxt):
            calls = "  services:\n    %s:\n      env: {NEXT_URL: \"{{url}}\"}\n" % name(nxt)
        write(d + "morlisk.yaml", """name: %(n)s
image: {repository: bench/%(n)s}
health: /health
provides:
  http:
    openapi: api/openapi.yaml
  events:
    - topic: %(n)s.items
      avro: contracts/item-created.avsc
requires:
  infra:
    kafka: {env: {KAFKA: "{{bootstrapServers}}"}}
    redis: {}
%(calls)s""" % {"n": n, "calls": calls})
        write(d + "api/openapi.yaml", OPENAPI % {"n": n})
        write(d + "contracts/item-created.avsc", AVRO % {"u": n.replace("-", "_")})

write("morlisk-workspace.yaml",
      "apiVersion: morlisk.dev/v1alpha1\nkind: Workspace\nname: bench\nservices:\n" +
      "".join(services))

http = [i for i in range(SERVICES) if not worker(i)]
for f in range(FILES):
    flow = f % FLOWS
    i = http[f % len(http)]
    n = name(i)
    nxt = i + 1
    lines = ["@flow('flow-%02d')" % flow, "", "# generated scenario file %d" % f, ""]
    lines += [
        "Scenario: create an item %d" % f,
        "  When [HTTP] POST /items inputs [%s] with {\"name\": \"item-%d\", \"quantity\": %d}"
        % (n, f, f % 9 + 1),
        "  Then [%s] [HTTP] responds 201 with {\"id\": \"$id\", \"name\": \"item-%d\"}" % (n, f),
        "  Then [%s] [KAFKA_MESSAGE] outputs to (%s.items) with {\"id\": \"$id\", \"quantity\": %d}"
        % (n, n, f % 9 + 1),
    ]
    if nxt < SERVICES and not worker(nxt):
        lines.append("  Then [%s] [HTTP] GET /items/${id} inputs [%s]" % (n, name(nxt)))
    elif nxt < SERVICES:
        lines.append("  Then [%s] [RABBITMQ] outputs to (%s/item.ready) with {\"id\": \"$id\"}"
                     % (name(nxt), name(nxt)))
    lines += [
        "",
        "Scenario: an unknown item %d" % f,
        "  Given [REDIS] executes \"DEL item:%d\"" % f,
        "  When [HTTP] GET /items/none-%d inputs [%s]" % (f, n),
        "  Then [%s] [HTTP] responds 404" % n,
        "  Then not [%s] [KAFKA_MESSAGE] outputs to (%s.items)" % (n, n),
        "",
    ]
    write("flows/flow-%02d/file-%04d.corvinth" % (flow, f), "\n".join(lines))
