#!/usr/bin/env bash
# Starts a throw-away Redis server on 127.0.0.1 for the tests that share the dialogue's state
# between bot processes, and prints its URL on stdout (everything else goes to stderr):
#
#   TEST_REDIS_URL=$(.ci/redis.sh) scripts/test -m redis
#
# Installs the distribution's redis-server package when it is missing (as root, with apt-get).
# Running it again reuses the server. Stop it with: .ci/redis.sh stop
# Settings: TRIBUTE_REDIS_PORT (default 56432), TRIBUTE_REDIS_DIR (default /tmp/tribute-redis-PORT).
set -euo pipefail

port=${TRIBUTE_REDIS_PORT:-56432}
dir=${TRIBUTE_REDIS_DIR:-/tmp/tribute-redis-$port}

say() { echo "redis.sh: $*" >&2; }
die() { say "$*"; exit 1; }

server=$(command -v redis-server || true)
if [ -z "$server" ]; then
  [ "$(id -u)" -eq 0 ] || die "redis-server is not installed, and installing it needs root"
  command -v apt-get >/dev/null || die "redis-server is not installed, and there is no apt-get to install it"
  say "installing the redis-server package"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server; } >&2 \
    || die "apt-get could not install redis-server"
  server=$(command -v redis-server || true)
  [ -n "$server" ] || die "redis-server installed, but not on PATH"
fi
cli=$(command -v redis-cli || true)

ping() {
  if [ -n "$cli" ]; then
    [ "$("$cli" -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = PONG ]
  else
    # Without the client: a PING over bash's own TCP device.
    exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null || return 1
    printf 'PING\r\n' >&3
    local answer
    read -r -t 2 answer <&3 || true
    exec 3<&-
    [ "${answer%$'\r'}" = "+PONG" ]
  fi
}

if [ "${1:-}" = stop ]; then
  if ping; then
    if [ -n "$cli" ]; then "$cli" -h 127.0.0.1 -p "$port" shutdown nosave >&2 || true
    elif [ -s "$dir/redis.pid" ]; then kill "$(cat "$dir/redis.pid")"; fi
  fi
  exit 0
fi

if ! ping; then
  mkdir -p "$dir"
  say "starting the server on 127.0.0.1:$port"
  # A test server: no persistence, nothing outside its folder.
  "$server" --bind 127.0.0.1 --port "$port" --dir "$dir" --save "" --appendonly no \
    --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/server.log" >&2 \
    || die "the server did not start"
  for _ in $(seq 1 50); do ping && break; sleep 0.1; done
fi
ping || { tail -n 20 "$dir/server.log" >&2 2>/dev/null || true; die "the server on 127.0.0.1:$port does not answer"; }

echo "redis://127.0.0.1:$port/0"
