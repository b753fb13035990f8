#!/usr/bin/env bash
# Memory of a connected `pelmora-app run` around one huge answer line of the automation engine:
# resident memory after a small desktop call, then after a call whose answer is one line of
# 50 MB (the bundle's stand-in engine), against the development service. The goal: back within
# 2 MiB of the figure before.
#   bench/huge_line_run.sh [build folder] [bytes]
set -euo pipefail
build=${1:-build}
bytes=${2:-50000000}
# shellcheck source=bench/connected_run.sh
. "$(dirname "$0")/connected_run.sh"
engine=$build/Pelmora.app/Contents/Helpers/agent-desktop
need_built "build the test configuration first" "$app" "$engine" "$service"
api_port=$(built_api_port)

paired_home
mkdir -p "$home/.standins"
printf '{"choice":"allowed","at":"2026-01-01T00:00:00Z"}' > "$dir/desktop-consent.json"
# The stand-in engine answers the call that names "huge" with one text item of `bytes` bytes.
printf '{"tool":"desktop_list_apps","contains":"huge","fill_bytes":%s}\n' "$bytes" \
  > "$home/.standins/agent-desktop.answers.jsonl"
start_service
start_app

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
