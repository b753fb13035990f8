#!/usr/bin/env bash
# `pelmora-app --version` against /bin/true, measured side by side: other copies of the app run
# the installed copy's --version, so it must stay close to the cost of starting any program.
#   bench/startup.sh [build folder] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-500}
app=$build/Pelmora.app/Contents/MacOS/pelmora-app
[ -x "$app" ] || { echo "missing $app (build first)" >&2; exit 1; }

measure() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}

true_us=$(measure /bin/true)
app_us=$(measure "$app" --version)
echo "/bin/true:             ${true_us} us"
echo "pelmora-app --version: ${app_us} us ($(awk "BEGIN{printf \"%.2f\", $app_us/$true_us}")x)"
