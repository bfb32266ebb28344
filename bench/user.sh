#!/usr/bin/env bash
# Benchmarks of the user application on the SQLite default:
#  - login latency as a ratio against one bare bcrypt verification at cost 10, same run;
#  - authenticated GET /api/user/info under wrk: requests per second and p99 latency.
#   bench/user.sh <build dir>
set -euo pipefail
BUILD_DIR="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")/.."

PROGRAM="$BUILD_DIR/all_in_one"
LOGIN_BENCH="$BUILD_DIR/bench/user_login_bench"
LOGIN_ROUNDS=40
THREADS=2 CONNECTIONS=20 DURATION=10s

command -v wrk >/dev/null || { echo "user: wrk is missing (scripts/setup.sh installs it)"; exit 1; }
for f in "$PROGRAM" "$LOGIN_BENCH"; do
  [ -x "$f" ] || { echo "user: $f is missing; build first"; exit 1; }
done

TMP="$(mktemp -d /tmp/aio-bench-user.XXXXXX)"
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ]; then
    kill -TERM "$APP_PID" 2>/dev/null || true
    for _ in $(seq 80); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  local p
  while true; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
API_PORT="$(free_port)"

# The administrator's password comes from the environment, never from the command line.
ADMIN_PASS="bench-$RANDOM-$RANDOM"
(cd "$TMP" && exec env admin_init_pass="$ADMIN_PASS" "$PROGRAM" -api_port "$API_PORT" \
  -trace_port "$(free_port)" -api_sdk_port "$(free_port)" >"$TMP/stdout" 2>"$TMP/stderr") &
APP_PID=$!
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$API_PORT") 2>/dev/null && break
  sleep 0.05
done

echo "== login latency (SQLite, one operator, $LOGIN_ROUNDS rounds)"
"$LOGIN_BENCH" "$API_PORT" admin "$ADMIN_PASS" "$LOGIN_ROUNDS"

LOGIN="$(curl -s -X POST "http://127.0.0.1:$API_PORT/api/user/login" \
  -d "{\"user\":\"admin\",\"password\":\"$ADMIN_PASS\"}")"
TOKEN="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$LOGIN")"
USER_ID="$(sed -n 's/.*"user_id":\([0-9]*\).*/\1/p' <<<"$LOGIN")"
[ -n "$TOKEN" ] && [ -n "$USER_ID" ] || { echo "user: login failed: $LOGIN"; exit 1; }
check="$(curl -s -H "UserId: $USER_ID" -H "Token: $TOKEN" "http://127.0.0.1:$API_PORT/api/user/info")"
grep -q '"code":200' <<<"$check" || { echo "user: /api/user/info failed: $check"; exit 1; }

# CPU clock ticks used so far by the program (all its threads).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$APP_PID/stat"; }

# One wrk run: sets RPS, P50, P99 and CPU_US (the program's CPU microseconds per request).
measure() {
  local before after out requests
  before="$(cpu_ticks)"
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@")"
  after="$(cpu_ticks)"
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then echo "$out"; echo "user: error responses"; exit 1; fi
  requests="$(awk '/ requests in / {print $1}' <<<"$out")"
  RPS="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  P50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  P99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  CPU_US="$(awk -v a="$after" -v b="$before" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.0f", (a - b) / hz * 1e6 / n}')"
}

echo
echo "== wrk: $THREADS threads, $CONNECTIONS connections, $DURATION, keep-alive, loopback"
measure -H "UserId: $USER_ID" -H "Token: $TOKEN" "http://127.0.0.1:$API_PORT/api/user/info"
printf 'GET /api/user/info (token check, profile): %6.0f requests/s (goal >= 5000), p50 %s, p99 %s, %s us CPU/request\n' \
  "$RPS" "$P50" "$P99" "$CPU_US"
INFO_RPS=$RPS
# Reference in the same run: an embedded console file, no check and no database.
measure "http://127.0.0.1:$API_PORT/favicon.ico"
printf 'GET /favicon.ico (reference, same program):  %6.0f requests/s, p50 %s, p99 %s, %s us CPU/request\n' \
  "$RPS" "$P50" "$P99" "$CPU_US"
printf 'ratio info / reference: %.2f\n' "$(awk -v a="$INFO_RPS" -v b="$RPS" 'BEGIN {print a / b}')"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
