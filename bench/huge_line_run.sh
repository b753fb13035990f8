#!/usr/bin/env bash
# Memory of a connected `pelmora-app run` around one huge answer line of the automation engine:
# resident memory after a small desktop call, then after a call whose answer is one line of
# 50 MB (the bundle's stand-in engine), against the development service. The goal: back within
# 2 MiB of the figure before.
#   bench/huge_line_run.sh [build folder] [bytes]
set -euo pipefail
build=${1:-build}
bytes=${2:-50000000}
app=$build/Pelmora.app/Contents/MacOS/pelmora-app
engine=$build/Pelmora.app/Contents/Helpers/agent-desktop
service=$build/tools/devservice/pelmora-devservice
for f in "$app" "$engine" "$service"; do
  [ -x "$f" ] || { echo "missing $f (build the test configuration first)" >&2; exit 1; }
done
# The built program talks to its compiled-in API base: the service listens on that port.
api_port=$(sed -n 's|^PELMORA_API_BASE:STRING=http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$build/CMakeCache.txt")
api_port=${api_port:-47800}

home=$(mktemp -d)
dir="$home/Library/Application Support/Pelmora/App"
mkdir -p "$dir" "$home/.standins"
printf 'bench-token\n' > "$dir/app-token"
printf '{"choice":"allowed","at":"2026-01-01T00:00:00Z"}' > "$dir/desktop-consent.json"
# The stand-in engine answers the call that names "huge" with one text item of `bytes` bytes.
printf '{"tool":"desktop_list_apps","contains":"huge","fill_bytes":%s}\n' "$bytes" \
  > "$home/.standins/agent-desktop.answers.jsonl"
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

base="http://127.0.0.1:$api_port"
results() { curl -s "$base/dev/desktop" | { grep -o '"t":"desktop_result"' || true; } | wc -l; }
# Sends a desktop call and waits for its answer.
call() {
  local n
  n=$(results)
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"id\":\"$1\",\"tool\":\"desktop_list_apps\",\"args\":{\"app\":\"$1\"}}" \
    "$base/dev/desktop_call"
  for _ in $(seq 600); do [ "$(results)" -gt "$n" ] && return 0; sleep 0.1; done
  echo "no answer to $1" >&2
  exit 1
}
rss() { grep -E '^VmRSS:' "/proc/$app_pid/status" | awk '{print $2}'; }
hwm() { grep -E '^VmHWM:' "/proc/$app_pid/status" | awk '{print $2}'; }

# The engine started and one ordinary answer read, so what follows measures only the huge line.
call warm-up
sleep 2
before=$(rss)
call huge
sleep 2
after=$(rss)
echo "answer line: $bytes bytes"
echo "resident before: $before KiB"
echo "resident after:  $after KiB (difference $((after - before)) KiB; peak $(hwm) KiB)"
