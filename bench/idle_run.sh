#!/usr/bin/env bash
# Idle cost of a connected `pelmora-app run`: resident memory after start and CPU time over an
# idle period, against the development service.
#   bench/idle_run.sh [build folder] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
# shellcheck source=bench/connected_run.sh
. "$(dirname "$0")/connected_run.sh"
need_built "build first" "$app" "$service"
api_port=$(built_api_port)

paired_home
start_service
start_app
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
