#!/usr/bin/env bash
# HTTP benchmark of the console hosting: wrk against all_in_one and against nginx serving the
# same files from disk, in the same run; plus idle memory and start-up time of all_in_one.
#   bench/http.sh <build dir>
set -euo pipefail
BUILD_DIR="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

PROGRAM="$BUILD_DIR/all_in_one"
PROBE="$BUILD_DIR/bench/http_start_probe"
THREADS=2 CONNECTIONS=50 DURATION=10s ROUNDS=2
FILE_PATH=/static/js/app.js          # a console file
FALLBACK_PATH=/console/some/page     # no file, no route: answered with the start page

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
for f in "$PROGRAM" "$PROBE"; do
  [ -x "$f" ] || { echo "http: $f is missing; build first"; exit 1; }
done

TMP="$(mktemp -d /tmp/aio-bench-http.XXXXXX)"
chmod 755 "$TMP"
APP_PID="" NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill -TERM "$NGINX_PID" 2>/dev/null || true; fi
  if [ -n "$APP_PID" ]; then kill -TERM "$APP_PID" 2>/dev/null || true; fi
  for _ in $(seq 50); do
    { [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; } || { [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; } || break
    sleep 0.1
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

# A port nothing listens on now (bash's /dev/tcp fails to connect).
free_port() {
  local p
  while true; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Requests per second of one wrk run; the first run of each target also warms it up.
rps() {
  local url=$1 out
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url")"
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "http: $url gave error responses:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# --- the same files on disk for nginx
mkdir -p "$TMP/www" "$TMP/app"
cp -r "$ROOT/ui/static/." "$TMP/www/"
chmod -R a+rX "$TMP/www"
NGINX_PORT="$(free_port)"
USER_LINE=""
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user root;"; fi
sed -e "s|@TMP@|$TMP|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@USER_LINE@|$USER_LINE|" \
  "$ROOT/bench/http/nginx.conf.in" >"$TMP/nginx.conf"
nginx -p "$TMP" -e "$TMP/nginx.error.log" -c "$TMP/nginx.conf" &
NGINX_PID=$!
wait_port "$NGINX_PORT" || { echo "http: nginx did not start"; cat "$TMP/nginx.error.log"; exit 1; }

# --- all_in_one with the SQLite default in a temporary working directory
API_PORT="$(free_port)"
TRACE_PORT="$(free_port)"
SDK_PORT="$(free_port)"
# Start-up is measured over several fresh starts (a new database each time); the last one stays up.
START_RUNS=5
STARTS=()
for i in $(seq "$START_RUNS"); do
  mkdir -p "$TMP/app$i"
  APP_PID="" START_MS="" START_CPU_MS=""
  read -r APP_PID START_MS START_CPU_MS < <("$PROBE" "$API_PORT" "$TMP/app$i" "$TMP/app$i/all_in_one" "$PROGRAM" \
    "-api_port=$API_PORT" "-trace_port=$TRACE_PORT" "-api_sdk_port=$SDK_PORT") || true
  if [ -z "${APP_PID:-}" ]; then echo "http: all_in_one did not start"; cat "$TMP/app$i/all_in_one.stderr"; exit 1; fi
  STARTS+=("$START_MS $START_CPU_MS")
  if [ "$i" -lt "$START_RUNS" ]; then
    kill -KILL "$APP_PID"
    # Gone or a zombie: either way its sockets are closed.
    for _ in $(seq 100); do
      state="$(awk '{print $3}' "/proc/$APP_PID/stat" 2>/dev/null || true)"
      { [ -z "$state" ] || [ "$state" = Z ]; } && break
      sleep 0.05
    done
    APP_PID=""
  fi
done
sleep 2
IDLE_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status")"

for path in "$FILE_PATH" "$FALLBACK_PATH"; do
  a="$(curl -s "http://127.0.0.1:$API_PORT$path" | sha256sum)"
  b="$(curl -s "http://127.0.0.1:$NGINX_PORT$path" | sha256sum)"
  [ "$a" = "$b" ] || { echo "http: $path differs between all_in_one and nginx"; exit 1; }
done

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION, keep-alive, loopback; $ROUNDS alternating rounds"
declare -A RESULT
for name in file fallback; do
  path=$FILE_PATH
  [ "$name" = fallback ] && path=$FALLBACK_PATH
  RESULT[nginx_$name]=0 RESULT[aio_$name]=0
  # Alternating rounds, so that a burst of other load on the machine hits both servers alike.
  for round in $(seq "$ROUNDS"); do
    n="$(rps "http://127.0.0.1:$NGINX_PORT$path")"
    a="$(rps "http://127.0.0.1:$API_PORT$path")"
    echo "  $name round $round: all_in_one $a, nginx $n"
    RESULT[nginx_$name]="$(awk -v s="${RESULT[nginx_$name]}" -v v="$n" -v r="$ROUNDS" 'BEGIN {printf "%.0f", s + v / r}')"
    RESULT[aio_$name]="$(awk -v s="${RESULT[aio_$name]}" -v v="$a" -v r="$ROUNDS" 'BEGIN {printf "%.0f", s + v / r}')"
  done
done
LOADED_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status")"

printf '\n%-46s %12s %12s %8s\n' "request" "all_in_one" "nginx" "ratio"
for name in file fallback; do
  label="console file $FILE_PATH"
  [ "$name" = fallback ] && label="start page (fallback) $FALLBACK_PATH"
  a=${RESULT[aio_$name]} n=${RESULT[nginx_$name]}
  printf '%-46s %12s %12s %8s\n' "$label" "$a" "$n" "$(awk -v a="$a" -v n="$n" 'BEGIN {printf "%.2f", a / n}')"
done
echo "(mean requests per second over the rounds; goal: ratio >= 0.70)"
printf '\nidle resident memory:     %.1f MiB (goal < 20 MiB); after the load: %.1f MiB\n' \
  "$(awk -v k="$IDLE_RSS_KB" 'BEGIN {print k / 1024}')" "$(awk -v k="$LOADED_RSS_KB" 'BEGIN {print k / 1024}')"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
START_MED="$(printf '%s\n' "${STARTS[@]}" | awk '{print $1}' | median)"
START_MIN="$(printf '%s\n' "${STARTS[@]}" | awk '{print $1}' | sort -n | head -1)"
CPU_MED="$(printf '%s\n' "${STARTS[@]}" | awk '{print $2}' | median)"
printf 'start to API port open:   median %s ms, best %s ms of %d fresh starts (goal < 100 ms, SQLite default)\n' \
  "$START_MED" "$START_MIN" "$START_RUNS"
printf '                          CPU time of the process until then: median %s ms\n' "$CPU_MED"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
