#!/usr/bin/env bash
# Memory of a connected `pelmora-app run` around a chat run whose engine prints one line of about
# 5 MB (a tool result of Claude Code, as reading a large page gives; the build's stand-in engine):
# resident memory after an ordinary run, while the run waits after the long line, and once it
# has ended. A run's reader keeps what the line took until the run ends; the goal: back within
# 2 MiB of the first figure then.
#   bench/engine_line_run.sh [build folder] [bytes]
set -euo pipefail
build=${1:-build}
bytes=${2:-5000000}
# shellcheck source=bench/connected_run.sh
. "$(dirname "$0")/connected_run.sh"
engine=$build/internal/testkit/pelmora-standin-engine
need_built "build the test configuration first" "$app" "$engine" "$service"
api_port=$(built_api_port)

paired_home
mkdir -p "$home/.standins" "$home/bin"
ln -s "$(realpath "$engine")" "$home/bin/claude"
# The first run answers at once; the second prints the long line, then waits 6 s and ends.
line_bytes=$(python3 - "$home/.standins/claude.answers.jsonl" "$bytes" <<'EOF'
import json, sys
path, size = sys.argv[1], int(sys.argv[2])
end = json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": "ok"})
delta = json.dumps({"type": "stream_event", "event": {"type": "content_block_delta",
                    "delta": {"type": "text_delta", "text": "읽었습니다."}}})
piece = "상품 이름: \"무선 이어폰\" <span>₩129,000</span>\n"
page = piece * (size // len(piece.encode()))
line = json.dumps({"type": "user", "message": {"role": "user", "content": [
    {"type": "tool_result", "tool_use_id": "t1", "content": [{"type": "text", "text": page}]}]}},
    ensure_ascii=False)
with open(path, "w") as f:
    f.write(json.dumps({"prefix": ["-p"], "times": 1, "lines": [{"out": delta}, {"out": end}]}))
    f.write("\n")
    f.write(json.dumps({"prefix": ["-p"], "lines": [{"out": line}, {"out": delta},
                                                     {"pause_ms": 6000, "out": end}]}))
    f.write("\n")
print(len(line.encode()))
EOF
)
start_service
start_app PATH="$home/bin:/usr/bin:/bin"

base="http://127.0.0.1:$api_port"
# Sends a prompt; its chat's id.
prompt() {
  curl -s -d "{\"text\":\"$1\",\"engine\":\"claude\",\"model\":\"opus\"}" "$base/dev/prompt" |
    sed -n 's/.*"chatId":"\([^"]*\)".*/\1/p'
}
# Waits until the chat as uploaded shows `running` as asked.
running() {
  for _ in $(seq 600); do
    curl -s "$base/dev/chat/$1" | grep -q "\"running\":$2" && return 0
    sleep 0.1
  done
  echo "chat $1 never showed running:$2" >&2
  exit 1
}
rss() { grep -E '^VmRSS:' "/proc/$app_pid/status" | awk '{print $2}'; }

# One ordinary run first, so that what follows measures only the long line.
chat=$(prompt warm-up)
running "$chat" true
running "$chat" false
sleep 2
before=$(rss)
chat=$(prompt long)
running "$chat" true
sleep 3
during=$(rss)
running "$chat" false
sleep 2
after=$(rss)
echo "long line: $line_bytes bytes"
echo "resident before:         $before KiB"
echo "resident during the run: $during KiB (difference $((during - before)) KiB)"
echo "resident after the run:  $after KiB (difference $((after - before)) KiB)"
