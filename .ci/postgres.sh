#!/usr/bin/env bash
# Starts a throw-away PostgreSQL server on 127.0.0.1 for the database and webhook tests and
# prints its SQLAlchemy URL on stdout (everything else goes to stderr):
#
#   TEST_POSTGRES_URL=$(.ci/postgres.sh) scripts/test -m postgres
#
# Installs the distribution's server package when it is missing (as root, with apt-get).
# Running it again reuses the server. Stop it with: .ci/postgres.sh stop; restart it (the
# same settings, every connection dropped) with: .ci/postgres.sh restart
# Settings: TRIBUTE_PG_PORT (default 55432), TRIBUTE_PG_DIR (default /tmp/tribute-pg-PORT),
# TRIBUTE_PG_DURABLE=1 for a server that keeps every commit it acknowledged (fsync and
# synchronous_commit on, as production needs): the tests that kill the server's processes
# need one. The default is a fast server without them, which may lose acknowledged commits
# when a server process dies.
set -euo pipefail

port=${TRIBUTE_PG_PORT:-55432}
dir=${TRIBUTE_PG_DIR:-/tmp/tribute-pg-$port}
db=tribute_test
role=tribute

say() { echo "postgres.sh: $*" >&2; }
die() { say "$*"; exit 1; }

bindir() {
  ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1
}

bin=$(bindir)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  [ "$(id -u)" -eq 0 ] || die "PostgreSQL is not installed, and installing it needs root"
  command -v apt-get >/dev/null || die "PostgreSQL is not installed, and there is no apt-get to install it"
  say "installing the postgresql package"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql; } >&2 \
    || die "apt-get could not install postgresql"
  bin=$(bindir)
  [ -n "$bin" ] && [ -x "$bin/initdb" ] || die "postgresql installed, but no initdb under /usr/lib/postgresql"
fi

# The server refuses to run as root: root runs it as the package's postgres user.
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || die "running as root, but there is no postgres user to run the server"
  owner=postgres
  as_owner() { runuser -u postgres -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

if [ "${1:-}" = stop ] || [ "${1:-}" = restart ]; then
  if [ -s "$dir/postmaster.pid" ]; then as_owner "$bin/pg_ctl" -D "$dir" -m fast -w stop >&2; fi
  [ "$1" = stop ] && exit 0
fi

ready() { "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"; }

if [ "${TRIBUTE_PG_DURABLE:-0}" = 1 ]; then
  durability="-c fsync=on -c synchronous_commit=on -c full_page_writes=on"
else
  # A test server: durability off for speed.
  durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
fi

if ! ready; then
  if [ ! -s "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    chown "$owner" "$dir"
    chmod 700 "$dir"
    say "creating a cluster in $dir"
    as_owner "$bin/initdb" -D "$dir" -A trust -U postgres -E UTF8 --no-sync >/dev/null 2>"$dir.initdb.log" \
      || { cat "$dir.initdb.log" >&2; die "initdb failed"; }
  fi
  say "starting the server on 127.0.0.1:$port"
  # The socket stays in the data folder.
  if ! as_owner "$bin/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir $durability" \
      start >&2; then
    tail -n 20 "$dir/server.log" >&2 || true
    die "the server did not start"
  fi
fi
ready || die "the server on 127.0.0.1:$port does not answer"

psql_() { "$bin/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 "$@"; }
if [ "${TRIBUTE_PG_DURABLE:-0}" = 1 ] && [ "$(psql_ -tAc 'SHOW fsync')/$(psql_ -tAc 'SHOW synchronous_commit')" != on/on ]; then
  die "the server on 127.0.0.1:$port runs without fsync or synchronous_commit: stop it first (.ci/postgres.sh stop) or pick another TRIBUTE_PG_PORT"
fi
# CREATEDB: parallel test workers each make a database of their own beside $db.
if [ "$(psql_ -tAc "SELECT 1 FROM pg_roles WHERE rolname = '$role'")" != 1 ]; then
  psql_ -c "CREATE ROLE $role LOGIN CREATEDB" >&2 || die "cannot create the role $role"
elif [ "$(psql_ -tAc "SELECT rolcreatedb FROM pg_roles WHERE rolname = '$role'")" != t ]; then
  psql_ -c "ALTER ROLE $role CREATEDB" >&2 || die "cannot let the role $role create databases"
fi
if [ "$(psql_ -tAc "SELECT 1 FROM pg_database WHERE datname = '$db'")" != 1 ]; then
  psql_ -c "CREATE DATABASE $db OWNER $role" >&2 || die "cannot create the database $db"
fi

echo "postgresql+asyncpg://$role@127.0.0.1:$port/$db"
