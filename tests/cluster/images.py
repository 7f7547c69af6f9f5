"""Which images the stand-in plays, and how: images built here with docker build run their
Dockerfile's command with the host's programs; infrastructure and mock images run the servers
of this machine (Debian's PostgreSQL, MariaDB, Redis and RabbitMQ, WireMock's jar with Java and
Prism from npm)."""

import glob
import os

SERVERS = {
    "postgres": "postgres", "library/postgres": "postgres", "bitnami/postgresql": "postgres",
    "mariadb": "mariadb", "library/mariadb": "mariadb", "mysql": "mariadb",
    "library/mysql": "mariadb",
    "redis": "redis", "library/redis": "redis", "bitnami/redis": "redis",
    "rabbitmq": "rabbitmq", "library/rabbitmq": "rabbitmq",
    "wiremock/wiremock": "wiremock",
    "stoplight/prism": "prism",
}

PLAYED = "images built here with docker build and loaded with kind, postgres, mariadb, mysql, " \
         "redis, rabbitmq, wiremock/wiremock and stoplight/prism"


def repository(ref):
    name = ref.split("@", 1)[0]
    slash, colon = name.rfind("/"), name.rfind(":")
    if colon > slash:
        name = name[:colon]
    first, _, rest = name.partition("/")
    if rest and ("." in first or ":" in first or first == "localhost"):
        name = rest
    return name


def server_of(ref):
    return SERVERS.get(repository(ref))


def playable_remote(ref):
    return server_of(ref) is not None


def tools_dir():
    return os.environ.get("MORLISK_STANDIN_TOOLS", "/opt/morlisk-standin")


def wiremock_jar():
    found = sorted(glob.glob(os.path.join(tools_dir(), "node_modules", "wiremock", "**",
                                          "wiremock*standalone*.jar"), recursive=True))
    if not found:
        found = sorted(glob.glob(os.path.join(tools_dir(), "node_modules", "wiremock", "**",
                                              "*.jar"), recursive=True))
    return found[-1] if found else ""


def prism_program():
    p = os.path.join(tools_dir(), "node_modules", ".bin", "prism")
    return p if os.path.exists(p) else ""


def postgres_bin():
    found = glob.glob("/usr/lib/postgresql/*/bin/postgres")
    found.sort(key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else ""


def missing_program(server):
    """Why this machine cannot play the server, or empty text."""
    if server == "postgres" and not postgres_bin():
        return "PostgreSQL is not installed (postgresql)"
    if server == "mariadb" and not os.path.exists("/usr/sbin/mariadbd"):
        return "MariaDB is not installed (mariadb-server)"
    if server == "redis" and not os.path.exists("/usr/bin/redis-server"):
        return "Redis is not installed (redis-server)"
    if server == "rabbitmq" and not os.path.exists("/usr/lib/rabbitmq/bin/rabbitmq-server"):
        return "RabbitMQ is not installed (rabbitmq-server)"
    if server == "wiremock" and not wiremock_jar():
        return "the WireMock jar is not in %s (npm package wiremock)" % tools_dir()
    if server == "prism" and not prism_program():
        return "Prism is not in %s (npm package @stoplight/prism-cli)" % tools_dir()
    return ""


def built_plan(container, record):
    """The command, working folder, environment and file copies of a container of an image
    built here: the container's command and args over the image's ENTRYPOINT and CMD."""
    command = container.get("command") or record.get("entrypoint") or []
    args = container.get("args")
    if args is None:
        args = [] if container.get("command") else record.get("cmd") or []
    argv = list(command) + list(args)
    workdir = container.get("workingDir") or record.get("workdir") or "/"
    env = [list(e) for e in record.get("env", [])]
    return argv, workdir, env, record.get("copies", []), record["context"]
