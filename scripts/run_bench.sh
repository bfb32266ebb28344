#!/usr/bin/env bash
# Runs every benchmark; each prints its figures. Benchmarks never gate CI.
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in bench/*.sh; do
  echo "== $b"
  "$b" "$BUILD_DIR"
done
