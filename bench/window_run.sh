#!/usr/bin/env bash
# Memory of a connected `pelmora-app run` with its window part, on a display, as PSS (a page
# shared by several processes counts once, split between them): the tray only; the window open
# after every screen of the page was visited (the app and WebKit's processes together); and some
# time after the window closed. Checks the goals:
#   - window open, every process together: at most 300 MB;
#   - window closed: the app's anonymous memory within 20 % of its tray-only figure, no WebKit
#     process left.
# Runs on the display it is given and a session bus of its own; needs the bench's window_keys:
#   scripts/with-xvfb bench/window_run.sh [build folder] [seconds to wait after closing]
set -euo pipefail
build=${1:-build}
after=${2:-20}
# shellcheck source=bench/connected_run.sh
. "$(dirname "$0")/connected_run.sh"
keys=$build/bench/window_keys
need_built "build first" "$app" "$service" "$keys"
api_port=$(built_api_port)
[ -n "${DISPLAY:-}" ] || { echo "needs a display (scripts/with-xvfb)" >&2; exit 1; }

paired_home
mkdir -p "$home/run"
chmod 700 "$home/run"
# Computer control allowed, so the page shows its screens rather than the setup alone.
printf '{"choice":"allowed","at":"2026-01-01T00:00:00Z"}' > "$dir/desktop-consent.json"

# A session bus of the run's own, so no desktop of the machine sees the tray or the notices.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$home/bus" >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [ -S "$home/bus" ] && break; sleep 0.05; done

start_service
start_app XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/bus"
sleep 2

# KiB from /proc: a member of smaps_rollup or status.
rollup() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
tree() {
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; tree "$p"; done
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
total=0
report() {
  echo "$1:"
  total=0
  local p pss
  for p in "$app_pid" $(tree "$app_pid"); do
    pss=$(rollup "$p" Pss)
    total=$((total + pss))
    printf '  %-16s PSS %-10s (anonymous %s, files %s, shared memory %s)\n' \
      "$(cat "/proc/$p/comm" 2>/dev/null)" "$(mib "$pss")" "$(mib "$(rollup "$p" Pss_Anon)")" \
      "$(mib "$(rollup "$p" Pss_File)")" "$(mib "$(rollup "$p" Pss_Shmem)")"
  done
  echo "  all together     PSS $(mib "$total")"
}
webkit() { for p in $(tree "$app_pid"); do cat "/proc/$p/comm"; done | grep -c "^WebKit$1" || true; }

report "tray only"
tray_anon=$(status "$app_pid" RssAnon)

: > "$dir/open-window"
for _ in $(seq 100); do [ -e "$dir/open-window" ] || break; sleep 0.05; done
for _ in $(seq 200); do xwininfo -root -children | grep -q '"Pelmora": ("pelmora-app"' && break; sleep 0.05; done
sleep 3
# Every screen of the menu, in its order: the n-th entry is n Tabs from the page's start (the
# menu is drawn anew on every choice, so the focus starts over).
for n in $(seq 8); do
  tabs=()
  for _ in $(seq "$n"); do tabs+=(Tab); done
  "$keys" Pelmora "${tabs[@]}" Return
  sleep 1
done
sleep 3
report "window open, every screen visited"
open_total=$total

"$keys" Pelmora ctrl+w
sleep "$after"
report "${after} s after the window closed"
closed_anon=$(status "$app_pid" RssAnon)

echo
goal() { if [ "$2" = 1 ]; then echo "met:    $1"; else echo "MISSED: $1"; fi; }
goal "window open, all together $(mib "$open_total") <= 300 MB" \
  "$((open_total * 1024 <= 300000000))"
goal "after closing, the app's anonymous memory $(mib "$closed_anon") within 20 % of tray only ($(mib "$tray_anon"))" \
  "$((closed_anon * 100 <= tray_anon * 120))"
goal "after closing, WebKit web processes left: $(webkit WebProces)" "$(($(webkit WebProces) == 0))"
goal "after closing, WebKit network processes left: $(webkit NetworkPr)" "$(($(webkit NetworkPr) == 0))"
