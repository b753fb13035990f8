#!/usr/bin/env bash
# Idle cost of a connected `pelmora-app run`: resident memory after start and CPU time over an
# idle period, against the development service.
#   bench/idle_run.sh [build folder] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
app=$build/Pelmora.app/Contents/MacOS/pelmora-app
service=$build/tools/devservice/pelmora-devservice
for f in "$app" "$service"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
# The built program talks to its compiled-in API base: the service listens on that port.
api_port=$(sed -n 's|^PELMORA_API_BASE:STRING=http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$build/CMakeCache.txt")
api_port=${api_port:-47800}

home=$(mktemp -d)
dir="$home/Library/Application Support/Pelmora/App"
mkdir -p "$dir"
printf 'bench-token\n' > "$dir/app-token"
log=$(mktemp)
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home" "$log"
}
trap cleanup EXIT

"$service" --port "$api_port" --token bench-token >"$log" 2>&1 &
svc_pid=$!
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.05; done

HOME=$home PELMORA_UPDATER_LANG=en "$app" run >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 200); do grep -q 'answered `ready`' "$log" && break; sleep 0.05; done
sleep 2

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
status() { grep -E "^$1:" "/proc/$app_pid/status" | awk '{print $2}'; }

echo "resident after start: $(status VmRSS) KiB (anonymous $(status RssAnon) KiB)"
before=$(cpu)
sleep "$seconds"
after=$(cpu)
echo "CPU over ${seconds} s idle: $(( (after - before) * 1000 / ticks )) ms"
echo "resident after idle: $(status VmRSS) KiB (anonymous $(status RssAnon) KiB)"
