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

# CPU clock ticks used so far by the given processes (all their threads).
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}

# One wrk run against url: "<requests per second> <server CPU microseconds per request>", the
# second figure taken from the server processes given after the url.
measure() {
  local url=$1 out before after requests
  shift
  before="$(cpu_ticks "$@")"
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url")"
  after="$(cpu_ticks "$@")"
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "http: $url gave error responses:" >&2
    echo "$out" >&2
    exit 1
  fi
  requests="$(awk '/ requests in / {print $1}' <<<"$out")"
  awk -v rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" -v b="$before" -v a="$after" -v n="$requests" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%s %.1f\n", rps, (a - b) / hz * 1e6 / n}'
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
# Start-up is measured over several starts: in a new working directory (the database is created
# and the built-in administrator stored), then again on that existing database. The last stays up.
START_RUNS=3
FRESH=() REUSED=()
start_app() {  # <working dir> <array name>
  APP_PID="" START_MS="" START_CPU_MS=""
  mkdir -p "$1"
  read -r APP_PID START_MS START_CPU_MS < <("$PROBE" "$API_PORT" "$1" "$1/all_in_one" "$PROGRAM" \
    "-api_port=$API_PORT" "-trace_port=$TRACE_PORT" "-api_sdk_port=$SDK_PORT") || true
  if [ -z "${APP_PID:-}" ]; then echo "http: all_in_one did not start"; cat "$1/all_in_one.stderr"; exit 1; fi
  local -n into=$2
  into+=("$START_MS $START_CPU_MS")
}
stop_app_now() {
  kill -KILL "$APP_PID"
  # Gone or a zombie: either way its sockets are closed.
  for _ in $(seq 100); do
    state="$(awk '{print $3}' "/proc/$APP_PID/stat" 2>/dev/null || true)"
    { [ -z "$state" ] || [ "$state" = Z ]; } && break
    sleep 0.05
  done
  APP_PID=""
}
for i in $(seq "$START_RUNS"); do
  start_app "$TMP/fresh$i" FRESH
  stop_app_now
done
for i in $(seq "$START_RUNS"); do
  start_app "$TMP/fresh1" REUSED
  if [ "$i" -lt "$START_RUNS" ]; then stop_app_now; fi
done
sleep 2
IDLE_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status")"

for path in "$FILE_PATH" "$FALLBACK_PATH"; do
  a="$(curl -s "http://127.0.0.1:$API_PORT$path" | sha256sum)"
  b="$(curl -s "http://127.0.0.1:$NGINX_PORT$path" | sha256sum)"
  [ "$a" = "$b" ] || { echo "http: $path differs between all_in_one and nginx"; exit 1; }
done

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION, keep-alive, loopback; $ROUNDS alternating rounds"
declare -A RPS CPU
NGINX_PIDS=("$NGINX_PID" $(pgrep -P "$NGINX_PID"))
for name in file fallback; do
  path=$FILE_PATH
  [ "$name" = fallback ] && path=$FALLBACK_PATH
  RPS[nginx_$name]=0 RPS[aio_$name]=0 CPU[nginx_$name]=0 CPU[aio_$name]=0
  # Alternating rounds, so that a burst of other load on the machine hits both servers alike.
  for round in $(seq "$ROUNDS"); do
    read -r n_rps n_cpu < <(measure "http://127.0.0.1:$NGINX_PORT$path" "${NGINX_PIDS[@]}")
    read -r a_rps a_cpu < <(measure "http://127.0.0.1:$API_PORT$path" "$APP_PID")
    echo "  $name round $round: all_in_one $a_rps/s ($a_cpu us CPU per request), nginx $n_rps/s ($n_cpu us)"
    mean() { awk -v s="$1" -v v="$2" -v r="$ROUNDS" 'BEGIN {printf "%.1f", s + v / r}'; }
    RPS[nginx_$name]="$(mean "${RPS[nginx_$name]}" "$n_rps")" CPU[nginx_$name]="$(mean "${CPU[nginx_$name]}" "$n_cpu")"
    RPS[aio_$name]="$(mean "${RPS[aio_$name]}" "$a_rps")" CPU[aio_$name]="$(mean "${CPU[aio_$name]}" "$a_cpu")"
  done
done
LOADED_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status")"

printf '\n%-40s %11s %11s %6s %15s %15s\n' "request" "all_in_one/s" "nginx/s" "ratio" "aio us CPU/req" "nginx us CPU/req"
for name in file fallback; do
  label="console file $FILE_PATH"
  [ "$name" = fallback ] && label="start page (fallback) $FALLBACK_PATH"
  printf '%-40s %11.0f %11.0f %6s %15s %15s\n' "$label" "${RPS[aio_$name]}" "${RPS[nginx_$name]}" \
    "$(awk -v a="${RPS[aio_$name]}" -v n="${RPS[nginx_$name]}" 'BEGIN {printf "%.2f", a / n}')" \
    "${CPU[aio_$name]}" "${CPU[nginx_$name]}"
done
echo "(means over the rounds; goal: ratio >= 0.70. CPU per request is the server's own time, which other"
echo " load on the machine does not inflate the way it does the request rate)"
printf '\nidle resident memory:     %.1f MiB (goal < 20 MiB); after the load: %.1f MiB\n' \
  "$(awk -v k="$IDLE_RSS_KB" 'BEGIN {print k / 1024}')" "$(awk -v k="$LOADED_RSS_KB" 'BEGIN {print k / 1024}')"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for kind in FRESH REUSED; do
  declare -n runs=$kind
  med="$(printf '%s\n' "${runs[@]}" | awk '{print $1}' | median)"
  best="$(printf '%s\n' "${runs[@]}" | awk '{print $1}' | sort -n | head -1)"
  cpu="$(printf '%s\n' "${runs[@]}" | awk '{print $2}' | median)"
  what="new database"
  [ "$kind" = REUSED ] && what="existing database"
  printf 'start to API port open, %-17s median %s ms, best %s ms of %d (CPU time until then: median %s ms)\n' \
    "$what:" "$med" "$best" "$START_RUNS" "$cpu"
  unset -n runs
done
echo "(goal < 100 ms, SQLite default, temporary working directory)"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
