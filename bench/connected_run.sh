# shellcheck shell=bash
# What the scripts that measure a connected `pelmora-app run` share; sourced by them after
# `set -euo pipefail`, with `build` set to the build folder. It sets `app` and `service`, the
# programs of that build, and gives:
#   need_built HINT PROGRAM...   stops unless every program is built (HINT: what to do then);
#   built_api_port               the port of the build's compiled-in API base;
#   paired_home                  a new home folder paired with the service (`home`, its app
#                                folder `dir`, the service's log `log`), removed on exit with
#                                everything started here ended;
#   start_service                the development service on `api_port`, waited for;
#   start_app [NAME=value...]    `pelmora-app run` on that home with the extra environment,
#                                waited for until the service has its `ready` answered.

app=${build:?}/Pelmora.app/Contents/MacOS/pelmora-app
service=$build/tools/devservice/pelmora-devservice

need_built() {
  local hint=$1 f
  shift
  for f in "$@"; do
    [ -x "$f" ] || { echo "missing $f ($hint)" >&2; exit 1; }
  done
}

# The built program talks to its compiled-in API base: the service listens on that port.
built_api_port() {
  local port
  port=$(sed -n 's|^PELMORA_API_BASE:STRING=http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$build/CMakeCache.txt")
  echo "${port:-47800}"
}

paired_home() {
  home=$(mktemp -d)
  dir="$home/Library/Application Support/Pelmora/App"
  mkdir -p "$dir"
  printf 'bench-token\n' > "$dir/app-token"
  log=$(mktemp)
  trap connected_cleanup EXIT
}

connected_cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home" "$log"
}

start_service() {
  "$service" --port "${api_port:?}" --token bench-token >"$log" 2>&1 &
  svc_pid=$!
  for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.05; done
}

start_app() {
  env HOME="$home" PELMORA_UPDATER_LANG=en "$@" "$app" run >/dev/null 2>&1 &
  app_pid=$!
  for _ in $(seq 200); do grep -q 'answered `ready`' "$log" && break; sleep 0.05; done
}
