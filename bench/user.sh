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

echo
echo "== GET /api/user/info with UserId and Token (wrk: $THREADS threads, $CONNECTIONS connections, $DURATION)"
OUT="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
  -H "UserId: $USER_ID" -H "Token: $TOKEN" "http://127.0.0.1:$API_PORT/api/user/info")"
if grep -q "Non-2xx or 3xx responses" <<<"$OUT"; then echo "$OUT"; echo "user: error responses"; exit 1; fi
RPS="$(awk '/^Requests\/sec:/ {print $2}' <<<"$OUT")"
P99="$(awk '$1 == "99%" {print $2}' <<<"$OUT")"
P50="$(awk '$1 == "50%" {print $2}' <<<"$OUT")"
printf 'requests per second: %.0f (goal >= 5000); latency p50 %s, p99 %s\n' "$RPS" "$P50" "$P99"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
