#!/usr/bin/env bash
# Resident memory of a connected `pelmora-app run` with its window part, on a display: with the
# tray item only, then with the window open (the page's own WebKit processes counted apart).
# Runs on the display it is given and a session bus of its own:
#   scripts/with-xvfb bench/window_run.sh [build folder]
set -euo pipefail
build=${1:-build}
app=$build/Pelmora.app/Contents/MacOS/pelmora-app
service=$build/tools/devservice/pelmora-devservice
for f in "$app" "$service"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
# The built program talks to its compiled-in API base: the service listens on that port.
api_port=$(sed -n 's|^PELMORA_API_BASE:STRING=http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$build/CMakeCache.txt")
api_port=${api_port:-47800}
[ -n "${DISPLAY:-}" ] || { echo "needs a display (scripts/with-xvfb)" >&2; exit 1; }

home=$(mktemp -d)
dir="$home/Library/Application Support/Pelmora/App"
mkdir -p "$dir" "$home/run"
chmod 700 "$home/run"
printf 'bench-token\n' > "$dir/app-token"
log=$(mktemp)
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home" "$log"
}
trap cleanup EXIT

# A session bus of the run's own, so no desktop of the machine sees the tray or the notices.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$home/bus" >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [ -S "$home/bus" ] && break; sleep 0.05; done

"$service" --port "$api_port" --token bench-token >"$log" 2>&1 &
svc_pid=$!
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.05; done

HOME=$home XDG_RUNTIME_DIR=$home/run DBUS_SESSION_BUS_ADDRESS="unix:path=$home/bus" \
  PELMORA_UPDATER_LANG=en "$app" run >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 200); do grep -q 'answered `ready`' "$log" && break; sleep 0.05; done
sleep 2

status() { grep -E "^$2:" "/proc/$1/status" | awk '{print $2}'; }
children() { pgrep -P "$app_pid" || true; }
report() {
  echo "$1: $(status "$app_pid" VmRSS) KiB (anonymous $(status "$app_pid" RssAnon) KiB)"
  for c in $(children); do
    echo "  child $(cat "/proc/$c/comm"): $(status "$c" VmRSS) KiB"
  done
}

report "tray only"
: > "$dir/open-window"
for _ in $(seq 100); do [ -e "$dir/open-window" ] || break; sleep 0.05; done
for _ in $(seq 100); do xwininfo -root -children | grep -q '"Pelmora"' && break; sleep 0.05; done
sleep 3
report "window open"
