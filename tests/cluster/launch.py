"""The start of one pod's container, run by the node program inside the pod's network namespace
through `ip netns exec`, which gives it a mount namespace of its own with the pod's /etc/hosts.
It mounts the pod's volumes at their mountPath, prepares the server that the image stands for,
and then becomes the container's program."""

import glob
import os
import shutil
import subprocess
import sys
import time

import images
import state

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def mount_points():
    """The mount points of this mount namespace, in the order they were made (parents first)."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            p = line.split()[4]
            points.append(p.encode().decode("unicode_escape"))
    return points


def make_root(pod_dir, folder):
    """The container's file system: this machine's, seen through an overlay whose writable
    layer lives in memory and vanishes with the pod, with the machine's other mounts and the
    pod's folder (its volumes and server data, on disk) bound into it. Nothing the container
    writes or mounts reaches the machine's own file system."""
    os.makedirs(folder, exist_ok=True)
    mount("-t", "tmpfs", "-o", "mode=755", "standin-pod", folder)
    for sub in ("upper", "work", "root"):
        os.mkdir(os.path.join(folder, sub))
    root = os.path.join(folder, "root")
    mount("-t", "overlay", "standin-pod", "-o", "lowerdir=/,upperdir=%s,workdir=%s" %
          (os.path.join(folder, "upper"), os.path.join(folder, "work")), root)
    done = []
    for p in mount_points():
        if p == "/" or p.startswith("/mnt/sandboxing") or p == folder or \
                p.startswith(folder + "/") or p.startswith(root + "/"):
            continue
        if any(p == d or p.startswith(d.rstrip("/") + "/") for d in done):
            continue
        if os.path.lexists(root + p):
            mount("--rbind", p, root + p)
            done.append(p)
    mount("--bind", pod_dir, root + pod_dir)
    return root


def mount_volumes(mounts):
    """Inside the container's root: each volume at its mountPath."""
    for m in mounts:
        src, dst = m["src"], m["dst"]
        if os.path.isdir(src):
            os.makedirs(dst, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            open(dst, "a").close()
        mount("--bind", src, dst)
        if m.get("readOnly"):
            mount("-o", "remount,bind,ro", dst)


def copy_image(context, copies):
    """The files that the image's Dockerfile copies, put where it copies them."""
    for src, dest, many in copies:
        found = sorted(glob.glob(os.path.join(context, src)))
        if not found:
            say("the image has no %s to copy to %s (only the build folder's files are kept)" %
                (src, dest))
            continue
        for path in found:
            if os.path.isdir(path):
                shutil.copytree(path, dest, symlinks=True, dirs_exist_ok=True)
                continue
            target = dest
            if many or len(found) > 1 or dest.endswith("/") or os.path.isdir(dest):
                target = os.path.join(dest, os.path.basename(path))
            os.makedirs(os.path.dirname(target) or "/", exist_ok=True)
            shutil.copy2(path, target)


def env_map(pairs):
    env = {}
    for k, v in pairs:
        env[k] = v
    return env


def sql_text(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def init_scripts():
    folder = "/docker-entrypoint-initdb.d"
    if not os.path.isdir(folder):
        return []
    return sorted(glob.glob(os.path.join(folder, "*")))


def postgres(run, env, args):
    import pwd
    binf = images.postgres_bin()
    user = env.get("POSTGRES_USER") or "postgres"
    password = env.get("POSTGRES_PASSWORD", "")
    db = env.get("POSTGRES_DB") or user
    # In the container's own file system, as the image keeps it: a postgres user must reach it,
    # which the pod's folder on this machine need not allow.
    data = env.get("PGDATA") or "/var/lib/postgresql/data"
    sockets = "/var/lib/postgresql/standin-sockets"
    pw = pwd.getpwnam("postgres")
    for p in (data, sockets):
        os.makedirs(p, exist_ok=True)
        os.chown(p, pw.pw_uid, pw.pw_gid)
    os.chmod(data, 0o700)
    pwfile = os.path.join(sockets, "pw")
    with open(pwfile, "w") as f:
        f.write(password + "\n")
    os.chown(pwfile, pw.pw_uid, pw.pw_gid)
    as_pg = ["runuser", "-u", "postgres", "--"]
    subprocess.run(as_pg + [binf + "/initdb", "-D", data, "-U", user, "--pwfile=" + pwfile,
                            "--auth-local=trust", "--auth-host=scram-sha-256", "--no-locale",
                            "-E", "UTF8", "--no-sync"], check=True, stdout=sys.stdout,
                   stderr=sys.stdout)
    with open(os.path.join(data, "pg_hba.conf"), "a") as f:
        f.write("host all all all scram-sha-256\n")
    temp = subprocess.Popen(as_pg + [binf + "/postgres", "-D", data, "-c", "listen_addresses=",
                                     "-k", sockets, "-c", "fsync=off"])
    psql = [binf + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", sockets, "-U", user]
    for _ in range(600):
        if subprocess.run(psql + ["-d", "postgres", "-c", "select 1"], capture_output=True) \
                .returncode == 0:
            break
        time.sleep(0.1)
    if db != "postgres":
        subprocess.run(psql + ["-d", "postgres", "-c", 'CREATE DATABASE "%s"' %
                               db.replace('"', '""')], check=True)
    for script in init_scripts():
        if script.endswith(".sql"):
            say("/usr/local/bin/docker-entrypoint.sh: running %s" % script)
            subprocess.run(psql + ["-d", db, "-f", script], check=True, stdout=sys.stdout,
                           stderr=sys.stdout)
        elif script.endswith(".sh"):
            say("/usr/local/bin/docker-entrypoint.sh: running %s" % script)
            subprocess.run(["sh", script], check=True, stdout=sys.stdout, stderr=sys.stdout,
                           env=dict(os.environ, PGHOST=sockets, PGUSER=user))
    subprocess.run(as_pg + [binf + "/pg_ctl", "-D", data, "-m", "fast", "-w", "stop"],
                   check=True, stdout=sys.stdout)
    os.unlink(pwfile)
    temp.wait()
    if args and args[0] in ("postgres", "postgresql"):
        args = args[1:]
    return as_pg + [binf + "/postgres", "-D", data, "-c", "listen_addresses=*", "-p", "5432",
                    "-k", sockets, "-c", "fsync=off"] + args


def mariadb(run, env, args):
    data = os.path.join(run, "data")
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                    "--auth-root-authentication-method=normal", "--skip-test-db"], check=True,
                   stdout=subprocess.DEVNULL, stderr=sys.stdout)
    get = lambda *names: next((env[n] for n in names if env.get(n)), "")
    root_pw = get("MARIADB_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD")
    db = get("MARIADB_DATABASE", "MYSQL_DATABASE")
    user = get("MARIADB_USER", "MYSQL_USER")
    user_pw = get("MARIADB_PASSWORD", "MYSQL_PASSWORD")
    sql = ["CREATE USER IF NOT EXISTS 'root'@'%%' IDENTIFIED BY %s;" % sql_text(root_pw),
           "GRANT ALL ON *.* TO 'root'@'%' WITH GRANT OPTION;",
           "ALTER USER 'root'@'localhost' IDENTIFIED BY %s;" % sql_text(root_pw)]
    if db:
        sql.append("CREATE DATABASE IF NOT EXISTS `%s`;" % db.replace("`", "``"))
    if user:
        sql.append("CREATE USER IF NOT EXISTS %s@'%%' IDENTIFIED BY %s;" % (sql_text(user),
                                                                          sql_text(user_pw)))
        if db:
            sql.append("GRANT ALL ON `%s`.* TO %s@'%%';" % (db.replace("`", "``"), sql_text(user)))
    for script in init_scripts():
        if script.endswith(".sql"):
            if db:
                sql.append("USE `%s`;" % db.replace("`", "``"))
            with open(script, encoding="utf-8") as f:
                sql.append(f.read())
    init = os.path.join(run, "init.sql")
    with open(init, "w", encoding="utf-8") as f:
        f.write("\n".join(sql) + "\n")
    if args and args[0] in ("mysqld", "mariadbd"):
        args = args[1:]
    return ["mariadbd", "--no-defaults", "--datadir=" + data, "--user=root",
            "--bind-address=0.0.0.0", "--port=3306", "--socket=" + os.path.join(run, "sock"),
            "--skip-name-resolve", "--innodb-buffer-pool-size=16M", "--init-file=" + init] + args


def redis(run, env, args):
    if args and args[0] == "redis-server":
        args = args[1:]
    return ["redis-server", "--bind", "0.0.0.0", "--protected-mode", "no", "--dir", run,
            "--daemonize", "no"] + args


def rabbitmq(run, env, args, ports):
    user = env.get("RABBITMQ_DEFAULT_USER", "guest")
    password = env.get("RABBITMQ_DEFAULT_PASS", "guest")
    conf = os.path.join(run, "rabbitmq")
    with open(conf + ".conf", "w") as f:
        f.write("loopback_users = none\nlisteners.tcp.default = 5672\n"
                "default_user = %s\ndefault_pass = %s\n" % (user, password))
    plugins = "[rabbitmq_management]." if 15672 in ports else "[]."
    with open(os.path.join(run, "enabled_plugins"), "w") as f:
        f.write(plugins + "\n")
    open(os.path.join(run, "rabbitmq-env.conf"), "w").close()
    os.environ.update({
        "HOME": run, "RABBITMQ_NODENAME": "rabbit@localhost",
        "RABBITMQ_MNESIA_BASE": os.path.join(run, "mnesia"),
        "RABBITMQ_LOG_BASE": os.path.join(run, "log"), "RABBITMQ_LOGS": "-",
        "RABBITMQ_PID_FILE": os.path.join(run, "pid"),
        "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(run, "enabled_plugins"),
        "RABBITMQ_CONF_ENV_FILE": os.path.join(run, "rabbitmq-env.conf"),
        "RABBITMQ_CONFIG_FILE": conf,
    })
    return ["/usr/lib/rabbitmq/bin/rabbitmq-server"]


def wiremock(run, env, args):
    root = "/home/wiremock"
    for sub in ("mappings", "__files"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    return ["java", "-Xmx256m", "-jar", images.wiremock_jar(), "--root-dir", root] + args


def prism(run, env, args):
    return [images.prism_program()] + args


ACCOUNT = "/var/run/secrets/kubernetes.io/serviceaccount"


def main(run):
    spec = state.read_json(os.path.join(run, "spec.json"))
    began = time.time()
    run = os.path.realpath(run)
    pod_dir = os.path.dirname(run)
    root = make_root(pod_dir, os.path.join(run, "fs"))
    os.chroot(root)
    os.chdir("/")
    mounts = list(spec["mounts"])
    if spec.get("account"):
        mounts.append({"src": spec["account"], "dst": ACCOUNT, "readOnly": True})
    if spec.get("copies") is not None:
        copy_image(spec["context"], spec["copies"])
    mount_volumes(mounts)
    # What the stand-in itself spends on the container's file system, for the run's figures.
    with open(os.path.join(run, "setup.seconds"), "w") as f:
        f.write("%.4f" % (time.time() - began))
    env = env_map(spec.get("image_env", []))
    env.update(env_map(spec["env"]))
    env.setdefault("PATH", DEFAULT_PATH)
    env["HOSTNAME"] = spec["pod"]
    os.environ.clear()
    os.environ.update(env)
    args = spec.get("args") or []
    server = spec.get("server")
    folder = spec.get("workdir") or "/"
    if server == "postgres":
        argv = postgres(run, env, args)
    elif server == "mariadb":
        argv = mariadb(run, env, args)
    elif server == "redis":
        argv = redis(run, env, args)
    elif server == "rabbitmq":
        argv = rabbitmq(run, env, args, spec.get("ports", []))
    elif server == "wiremock":
        argv = wiremock(run, env, args)
    elif server == "prism":
        argv = prism(run, env, args)
    else:
        argv = spec["argv"]
    if not argv:
        say("the image has no command to run")
        sys.exit(127)
    os.makedirs(folder, exist_ok=True)
    os.chdir(folder)
    try:
        os.execvpe(argv[0], argv, os.environ)
    except OSError as e:
        say("exec %s: %s" % (argv[0], e.strerror))
        sys.exit(127)


if __name__ == "__main__":
    main(sys.argv[1])
