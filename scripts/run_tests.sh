#!/usr/bin/env bash
# Runs every test suite against the build directory given as $1.
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."

# Database suites run on SQLite and on a private MariaDB started here and stopped on exit.
MARIADB_STATE="$(mktemp -d /tmp/aio-mariadb.XXXXXX)"
trap './scripts/mariadb_test_server.sh stop "$MARIADB_STATE" >/dev/null 2>&1 || true' EXIT
./scripts/mariadb_test_server.sh start "$MARIADB_STATE"
# shellcheck disable=SC1091
source "$MARIADB_STATE/env"

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
