#!/bin/sh
# OpenStack Swift as an S3-compatible object store on loopback: the proxy with the s3api and tempauth
# middlewares, and one account, container and object server, each a single process, everything in
# WORK (configurations, rings, the storage device, logs, pid files). Buckets are also virtual hosts
# under STORAGE_DOMAIN. The tempauth user test:tester with the key "testing" is the access key and
# the secret; an in-process dictionary stands in for memcached.
#
# Usage: swift_s3.sh WORK STORAGE_DOMAIN [PROXY ACCOUNT CONTAINER OBJECT]
# The four ports are best given by the caller from a range no outgoing connection draws from: a port
# the kernel picks here is free again once this script lets go of it, and on a busy machine another
# program's connection can take it before the server binds it.
# Prints "ready PORT" (the proxy's port) once a signed S3 request is answered 200, then waits for
# the servers, whose pids are in WORK/run/*.pid: the caller stops each by its pid. Gives up after
# 60 seconds of waiting, stopping what it started.
set -eu
WORK=$1
DOMAIN=$2
PY=/usr/bin/python3
mkdir -p "$WORK/etc" "$WORK/srv/d1" "$WORK/log" "$WORK/run"

# The rings record the ports, so all four are chosen first.
if [ $# -ge 6 ]; then
    shift 2
else
    set -- $($PY -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
')
fi
PROXY=$1 ACC=$2 CON=$3 OBJ=$4

# The storage belongs to the swift user when the caller is root. (Servers switch to "user" only in
# forked workers; with workers = 0 each one runs as it was started.)
USER_NAME=$(id -un)
if [ "$(id -u)" -eq 0 ] && id swift >/dev/null 2>&1; then USER_NAME=swift; fi

cat > "$WORK/etc/swift.conf" <<EOF
[swift-hash]
swift_hash_path_prefix = test-prefix
swift_hash_path_suffix = test-suffix
[storage-policy:0]
name = Policy-0
default = yes
EOF

common() {
    cat <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $1
workers = 0
user = $USER_NAME
swift_dir = $WORK/etc
devices = $WORK/srv
mount_check = false
log_level = INFO
log_udp_host = 127.0.0.1
log_udp_port = 9
# The servers update one another as they store (an object its container's listing, a container its
# account's). On a loaded machine a slow disk sync outlasts the default second, the update is left
# for an updater daemon that does not run here, and a listing misses what was just stored.
node_timeout = 60
conn_timeout = 5
container_update_timeout = 60
recoverable_node_timeout = 60
client_timeout = 120
EOF
}

for server in account:$ACC container:$CON object:$OBJ; do
    name=${server%%:*}
    port=${server#*:}
    { common "$port"; printf '[pipeline:main]\npipeline = %s-server\n[app:%s-server]\nuse = egg:swift#%s\n' \
        "$name" "$name" "$name"; } > "$WORK/etc/$name-server.conf"
done

{ common "$PROXY"; cat <<EOF
[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:cache]
use = call:memstub:filter_factory
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
storage_domain = $DOMAIN
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
EOF
} > "$WORK/etc/proxy-server.conf"

cat > "$WORK/etc/memstub.py" <<'EOF'
import time


class DictCache(object):
    def __init__(self):
        self.d = {}

    def _live(self, key):
        v = self.d.get(key)
        if v and v[1] and v[1] < time.time():
            del self.d[key]
            return None
        return v

    def get(self, key, *a, **kw):
        v = self._live(key)
        return v[0] if v else None

    def set(self, key, value, serialize=True, time=0, *a, **kw):
        import time as t
        self.d[key] = (value, t.time() + time if time else 0)

    def incr(self, key, delta=1, time=0, **kw):
        v = (self.get(key) or 0) + delta
        self.set(key, v, time=time)
        return v

    def decr(self, key, delta=1, time=0, **kw):
        return self.incr(key, -delta, time)

    def delete(self, key, *a, **kw):
        self.d.pop(key, None)

    def get_multi(self, keys, server_key, **kw):
        return [self.get(k) for k in keys]

    def set_multi(self, mapping, server_key, **kw):
        for k, v in mapping.items():
            self.set(k, v, time=kw.get('time', 0))


def filter_factory(global_conf, **local_conf):
    cache = DictCache()

    def make(app):
        def mw(env, start_response):
            env['swift.cache'] = cache
            return app(env, start_response)
        return mw
    return make
EOF

# The three rings from one interpreter: one device, one replica, 64 partitions.
(cd "$WORK/etc" && $PY - "$ACC" "$CON" "$OBJ" <<'EOF'
import sys
from swift.common.ring import RingBuilder
for name, port in zip(("account", "container", "object"), sys.argv[1:]):
    b = RingBuilder(6, 1, 1)
    b.add_dev({"region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port), "device": "d1", "weight": 100})
    b.rebalance()
    b.save(name + ".builder")
    b.get_ring().save(name + ".ring.gz")
EOF
)
chmod 755 "$WORK" "$WORK/etc"
chmod 644 "$WORK/etc"/*
chown -R "$USER_NAME" "$WORK/srv"

stop_all() {
    for f in "$WORK"/run/*.pid; do
        [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
}
trap 'stop_all; exit 1' TERM INT

for name in account container object; do
    swift-$name-server "$WORK/etc/$name-server.conf" -v > "$WORK/log/$name.log" 2>&1 &
    echo $! > "$WORK/run/$name.pid"
done
PYTHONPATH="$WORK/etc" swift-proxy-server "$WORK/etc/proxy-server.conf" -v > "$WORK/log/proxy.log" 2>&1 &
echo $! > "$WORK/run/proxy.pid"

# Ready when every server listens (the proxy answers a bucket operation with 503 while the
# container server is still starting) and a signed request goes through.
if ! $PY - "$PROXY" "$ACC" "$CON" "$OBJ" <<'EOF'
import socket
import sys
import time
import botocore.session
from botocore.config import Config
session = botocore.session.get_session()
client = session.create_client(
    "s3", region_name="us-east-1", endpoint_url="http://127.0.0.1:" + sys.argv[1],
    aws_access_key_id="test:tester", aws_secret_access_key="testing",
    config=Config(signature_version="s3v4", retries={"max_attempts": 0}, connect_timeout=2, read_timeout=5))
deadline = time.time() + 60
for port in sys.argv[1:]:
    while True:
        try:
            socket.create_connection(("127.0.0.1", int(port)), timeout=2).close()
            break
        except OSError:
            if time.time() > deadline:
                sys.exit(1)
            time.sleep(0.05)
while time.time() < deadline:
    try:
        if client.list_buckets()["ResponseMetadata"]["HTTPStatusCode"] == 200:
            # A bucket made and dropped: the account and container servers both answer.
            client.create_bucket(Bucket="ready-probe")
            client.delete_bucket(Bucket="ready-probe")
            sys.exit(0)
    except Exception:
        pass
    time.sleep(0.05)
sys.exit(1)
EOF
then
    echo "swift did not answer a signed request" >&2
    tail -n 20 "$WORK"/log/*.log >&2
    stop_all
    exit 1
fi
echo "ready $PROXY"
wait
