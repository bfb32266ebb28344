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
THREADS=2 CONNECTIONS=50 DURATION=10s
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
read -r APP_PID START_MS < <("$PROBE" "$API_PORT" "$TMP/app" "$TMP/app/all_in_one" "$PROGRAM" \
  "-api_port=$API_PORT" "-trace_port=$TRACE_PORT" "-api_sdk_port=$SDK_PORT") || true
if [ -z "${APP_PID:-}" ]; then echo "http: all_in_one did not start"; cat "$TMP/app/all_in_one.stderr"; exit 1; fi
sleep 2
IDLE_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status")"

for path in "$FILE_PATH" "$FALLBACK_PATH"; do
  a="$(curl -s "http://127.0.0.1:$API_PORT$path" | sha256sum)"
  b="$(curl -s "http://127.0.0.1:$NGINX_PORT$path" | sha256sum)"
  [ "$a" = "$b" ] || { echo "http: $path differs between all_in_one and nginx"; exit 1; }
done

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION, keep-alive, loopback"
declare -A RESULT
for name in file fallback; do
  path=$FILE_PATH
  [ "$name" = fallback ] && path=$FALLBACK_PATH
  RESULT[nginx_$name]="$(rps "http://127.0.0.1:$NGINX_PORT$path")"
  RESULT[aio_$name]="$(rps "http://127.0.0.1:$API_PORT$path")"
done
LOADED_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status")"

printf '\n%-34s %12s %12s %8s\n' "request" "all_in_one" "nginx" "ratio"
for name in file fallback; do
  label="console file $FILE_PATH"
  [ "$name" = fallback ] && label="start page (fallback) $FALLBACK_PATH"
  a=${RESULT[aio_$name]} n=${RESULT[nginx_$name]}
  printf '%-34s %12s %12s %8s\n' "$label" "$a" "$n" "$(awk -v a="$a" -v n="$n" 'BEGIN {printf "%.2f", a / n}')"
done
echo "(requests per second; goal: ratio >= 0.70)"
printf '\nidle resident memory:     %.1f MiB (goal < 20 MiB); after the load: %.1f MiB\n' \
  "$(awk -v k="$IDLE_RSS_KB" 'BEGIN {print k / 1024}')" "$(awk -v k="$LOADED_RSS_KB" 'BEGIN {print k / 1024}')"
printf 'start to API port open:   %s ms (goal < 100 ms, SQLite default)\n' "$START_MS"
