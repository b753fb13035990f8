# Sourced by scripts/run-local, scripts/stop-local, scripts/window-shots and scripts/test: where
# each port's build and local run live, and which of the processes they recorded are still theirs.

default_port=47800
default_release_port=47443  # beside the default port; N + 1 beside any other

# The build folder of a port: build for the default port, build-port-N for any other, since the
# app finds the service at the address it was built with.
build_for_port() {
  if [ "$1" = "$default_port" ]; then echo build; else echo "build-port-$1"; fi
}

# A port of our own: 1 to 65534 (the one after it may serve the releases).
valid_port() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  [ "$1" -ge 1 ] && [ "$1" -le 65534 ]
}

# Whether something accepts connections on 127.0.0.1:PORT.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port above N that is free, and whose next port (its releases) is free too, for a build of
# its own.
free_port_after() {
  local p=$(($1 + 2))
  while [ "$p" -lt 65534 ] && { port_taken "$p" || port_taken $((p + 1)); }; do p=$((p + 2)); done
  echo "$p"
}

# A port a configured build folder was made with: kTestServicePort (where its app looks for the
# service, and its tests and pictures start one) or kTestReleasePort (where its app looks for
# releases); nothing before the folder is configured.
configured_port() {
  sed -n "s/.* $2 = \([0-9]*\);\$/\1/p" \
    "$1/generated/internal/testkit/devservice/test_values.h" 2>/dev/null
}

# When the process started, in clock ticks after boot: with its pid, it names one process, not
# whichever later gets the same number. (The name in /proc/PID/stat may hold spaces; the fields
# after its closing parenthesis do not.)
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

# Writes the pid and start time of a process we started into FILE.
record_pid() {
  echo "$1 $(start_time "$1")" >"$2"
}

# Prints the pid recorded in FILE when that process still runs, is the one recorded, and runs
# PROGRAM (an absolute path); fails otherwise.
recorded_pid() {
  local pid started exe
  read -r pid started 2>/dev/null <"$1" || return 1
  case $pid in '' | *[!0-9]*) return 1 ;; esac
  [ "$pid" -gt 1 ] || return 1
  [ -n "$started" ] && [ "$(start_time "$pid")" = "$started" ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  # A program rebuilt while it runs shows as deleted; it is still the one started.
  [ "${exe% (deleted)}" = "$2" ] || return 1
  echo "$pid"
}

# Ends the process recorded in FILE when it is ours (see recorded_pid) and waits up to 5 s for
# it to go; a process that is not leaves it alone and says why. The file is removed either way.
stop_recorded() {
  local file=$1 program=$2 what=$3 pid
  [ -f "$file" ] || return 0
  if pid=$(recorded_pid "$file" "$program"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  elif read -r pid _ 2>/dev/null <"$file" && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    echo "stop-local: process $pid is no longer the $what started there ($file); left alone" >&2
  fi
  rm -f "$file"
}
