# Sourced by scripts/test.sh: a private PostgreSQL 15 cluster for the database suites, on
# loopback and its own port, in a temporary folder; stopped when the test script exits.
# Exports RAVLEN_PG_HOST, RAVLEN_PG_PORT, RAVLEN_PG_USER, RAVLEN_PG_PASSWORD. RAVLEN_PG_MAX_CONNECTIONS
# (default 200) sets the cluster's max_connections.
# Registers nothing system-wide.

ravlen_pg_bin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
if [ -z "$ravlen_pg_bin" ]; then
  echo "postgres.sh: PostgreSQL 15 is not installed (scripts/setup.sh installs it)" >&2
  return 1
fi

ravlen_pg_dir=$(mktemp -d /tmp/ravlen-pg.XXXXXX)
chmod 0755 "$ravlen_pg_dir"
ravlen_pg_as() {
  # initdb and the server refuse to run as root: they run as postgres then.
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [ "$(id -u)" -eq 0 ]; then chown postgres: "$ravlen_pg_dir"; fi

ravlen_pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# At most 20 characters: the width of the SQLServerPassword setting.
RAVLEN_PG_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
ravlen_pg_as sh -c "umask 077; printf '%s\n' '$RAVLEN_PG_PASSWORD' > '$ravlen_pg_dir/pw'"

ravlen_pg_stop() {
  if [ -n "${ravlen_pg_dir:-}" ] && [ -d "$ravlen_pg_dir/data" ]; then
    ravlen_pg_as "$ravlen_pg_bin/pg_ctl" -D "$ravlen_pg_dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  [ -n "${ravlen_pg_dir:-}" ] && rm -rf "$ravlen_pg_dir"
  ravlen_pg_dir=""
}

# Chain onto an EXIT trap another hook may have set, so both run.
ravlen_pg_prev_trap=$(trap -p EXIT)
if [ -n "$ravlen_pg_prev_trap" ]; then
  eval "set -- $ravlen_pg_prev_trap"
  ravlen_pg_prev_cmd=$3
  set --
else
  ravlen_pg_prev_cmd=""
fi
# shellcheck disable=SC2064
trap "ravlen_pg_stop; $ravlen_pg_prev_cmd" EXIT
# A signal (Ctrl-C, timeout's TERM) ends the script through exit, so the EXIT trap runs too.
for ravlen_pg_sig in INT TERM HUP; do
  [ -z "$(trap -p "$ravlen_pg_sig")" ] && trap "exit 1" "$ravlen_pg_sig"
done

ravlen_pg_as "$ravlen_pg_bin/initdb" -D "$ravlen_pg_dir/data" -U postgres --pwfile="$ravlen_pg_dir/pw" \
  --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$ravlen_pg_dir/initdb.log" 2>&1 \
  || { cat "$ravlen_pg_dir/initdb.log" >&2; return 1; }
ravlen_pg_as "$ravlen_pg_bin/pg_ctl" -D "$ravlen_pg_dir/data" -l "$ravlen_pg_dir/server.log" -w \
  -o "-p $ravlen_pg_port -k $ravlen_pg_dir -c listen_addresses=127.0.0.1 -c max_connections=${RAVLEN_PG_MAX_CONNECTIONS:-200} -c fsync=off" start >/dev/null \
  || { cat "$ravlen_pg_dir/server.log" >&2; return 1; }

export RAVLEN_PG_HOST=127.0.0.1
export RAVLEN_PG_PORT=$ravlen_pg_port
export RAVLEN_PG_USER=postgres
export RAVLEN_PG_PASSWORD
echo "postgres.sh: private cluster on 127.0.0.1:$RAVLEN_PG_PORT"
