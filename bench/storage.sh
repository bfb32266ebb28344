#!/usr/bin/env bash
# Storage benchmark: List and Create of the resource repository on a table of 1,000,000 rows
# over 10 projects, as ratios against the same statements run directly through the SQLite
# library and MariaDB Connector/C in the same process; SQLite first, then a private MariaDB.
#   bench/storage.sh <build dir>
# AIO_BENCH_ROWS and AIO_BENCH_PROJECTS resize the table (for a quick look).
set -euo pipefail
BUILD_DIR="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")/.."

BENCH="$BUILD_DIR/bench/storage_bench"
[ -x "$BENCH" ] || { echo "storage: $BENCH is missing; build first"; exit 1; }

TMP="$(mktemp -d /tmp/aio-bench-storage.XXXXXX)"
MARIADB_STATE="$TMP/mariadb"
cleanup() {
  ./scripts/mariadb_test_server.sh stop "$MARIADB_STATE" >/dev/null 2>&1 || true
  rm -rf "$TMP"
}
trap cleanup EXIT

"$BENCH" sqlite "$TMP/bench.db"

./scripts/mariadb_test_server.sh start "$MARIADB_STATE"
# shellcheck disable=SC1091
source "$MARIADB_STATE/env"
"$BENCH" mysql aio_bench
