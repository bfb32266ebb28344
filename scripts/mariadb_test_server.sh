#!/usr/bin/env bash
# A private MariaDB server for the tests: a temporary data directory, loopback TCP on a
# free port, its own root password, run as the current user.
#
#   scripts/mariadb_test_server.sh start [STATE_DIR]   starts it; writes STATE_DIR/env
#   scripts/mariadb_test_server.sh stop  [STATE_DIR]   stops it and removes STATE_DIR
#
# STATE_DIR/env holds AIO_TEST_MYSQL_ADDR, AIO_TEST_MYSQL_USER and AIO_TEST_MYSQL_PASS
# as export lines (source it).
set -euo pipefail

cmd="${1:-}"
STATE_DIR="${2:-${AIO_MARIADB_STATE_DIR:-/tmp/aio-mariadb-$(id -u)}}"

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$d/$b" ]; then echo "$d/$b"; return 0; fi
    done
  done
  return 1
}

free_port() {
  python3 - <<'PY' 2>/dev/null && return 0
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
  # Without python: pick a port in the dynamic range nobody listens on.
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + RANDOM % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

start() {
  if [ -f "$STATE_DIR/pid" ] && kill -0 "$(cat "$STATE_DIR/pid")" 2>/dev/null; then
    echo "mariadb test server: already running ($STATE_DIR)"
    return 0
  fi
  local mysqld install_db client
  mysqld=$(find_bin mariadbd mysqld) || { echo "mariadb test server: mariadbd not found (install mariadb-server)" >&2; return 1; }
  install_db=$(find_bin mariadb-install-db mysql_install_db) || { echo "mariadb test server: mariadb-install-db not found" >&2; return 1; }
  client=$(find_bin mariadb mysql) || { echo "mariadb test server: mariadb client not found" >&2; return 1; }

  rm -rf "$STATE_DIR"
  mkdir -p "$STATE_DIR/data" "$STATE_DIR/tmp"
  local user pass port
  user=$(id -un)
  pass="aio-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  port=$(free_port) || { echo "mariadb test server: no free port" >&2; return 1; }

  "$install_db" --no-defaults --auth-root-authentication-method=normal --datadir="$STATE_DIR/data" \
    --user="$user" --skip-test-db >"$STATE_DIR/install.log" 2>&1 || {
    echo "mariadb test server: mariadb-install-db failed:" >&2; cat "$STATE_DIR/install.log" >&2; return 1; }

  "$mysqld" --no-defaults --datadir="$STATE_DIR/data" --tmpdir="$STATE_DIR/tmp" --user="$user" \
    --bind-address=127.0.0.1 --port="$port" --socket="$STATE_DIR/mysqld.sock" \
    --pid-file="$STATE_DIR/mysqld.pid" --log-error="$STATE_DIR/error.log" \
    --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=48M \
    --max-connections=500 --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    >/dev/null 2>&1 &
  echo $! >"$STATE_DIR/pid"

  local ok=""
  for _ in $(seq 1 120); do
    if "$client" --no-defaults --protocol=socket --socket="$STATE_DIR/mysqld.sock" -uroot -e "SELECT 1" >/dev/null 2>&1; then
      ok=1; break
    fi
    if ! kill -0 "$(cat "$STATE_DIR/pid")" 2>/dev/null; then break; fi
    sleep 0.5
  done
  if [ -z "$ok" ]; then
    echo "mariadb test server: did not start; error log:" >&2
    tail -n 30 "$STATE_DIR/error.log" >&2 || true
    stop_server
    return 1
  fi
  # root over TCP with its own password; the socket login stays for stopping.
  "$client" --no-defaults --protocol=socket --socket="$STATE_DIR/mysqld.sock" -uroot -e "
    CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
    ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$pass';
    GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
    ALTER USER 'root'@'localhost' IDENTIFIED BY '$pass';
    FLUSH PRIVILEGES;" || { echo "mariadb test server: setting the password failed" >&2; stop_server; return 1; }
  {
    echo "export AIO_TEST_MYSQL_ADDR=127.0.0.1:$port"
    echo "export AIO_TEST_MYSQL_USER=root"
    echo "export AIO_TEST_MYSQL_PASS=$pass"
  } >"$STATE_DIR/env"
  echo "$pass" >"$STATE_DIR/pass"
  chmod 600 "$STATE_DIR/env" "$STATE_DIR/pass"
  echo "mariadb test server: listening on 127.0.0.1:$port (state $STATE_DIR)"
}

stop_server() {
  if [ -f "$STATE_DIR/pid" ]; then
    local pid
    pid=$(cat "$STATE_DIR/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 60); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
      done
      if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
  fi
  rm -rf "$STATE_DIR"
}

case "$cmd" in
  start) start ;;
  stop) stop_server; echo "mariadb test server: stopped" ;;
  *) echo "usage: $0 start|stop [STATE_DIR]" >&2; exit 2 ;;
esac
