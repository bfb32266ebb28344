#!/usr/bin/env bash
# Runs every test suite against the build directory given as $1.
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
