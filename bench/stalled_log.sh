#!/usr/bin/env bash
# Stalled log daemon: a datagram socket at /dev/log that never reads, its queue already full, in a
# private namespace. Prints how long fresh requests take (one log line each, and an Autodiscover
# request with three) alone and 20 at a time, and whether every line of every request reached the
# log or standard error.
#
#   sudo bench/stalled_log.sh                  # the binary at TOLVANE_BIN or build/bench-release
#   sudo bench/stalled_log.sh build/dev/service/tolvane
set -euo pipefail

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$bench/.." && pwd)"
# shellcheck source=scripts/wait_for_port.sh
source "$repo/scripts/wait_for_port.sh"

die() {
  echo "stalled_log.sh: $*" >&2
  exit 1
}

outside() {
  [[ $(id -u) -eq 0 ]] || die "run as root (sudo bench/stalled_log.sh)"
  local bin="${1:-${TOLVANE_BIN:-$repo/build/bench-release/service/tolvane}}"
  [[ -x $bin ]] || die "no binary at $bin"
  bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
  command -v curl >/dev/null || die "curl not found"
  "$repo/tests/harness/sandbox" --no-syslog -- "${BASH_SOURCE[0]}" --inside "$bin"
}

# Binds /dev/log, fills its queue from sockets of its own, says "ready" and never reads. On
# "drain" it prints, one per line and base64-encoded, every record it holds besides its own.
stalled_log() {
  python3 -u -c '
import base64, os, socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind("/dev/log")
os.chmod("/dev/log", 0o666)
fillers = []
for _ in range(64):
    f = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    f.connect("/dev/log")
    f.setblocking(False)
    fillers.append(f)
    sent = 0
    try:
        while True:
            f.send(b"fill")
            sent += 1
    except BlockingIOError:
        pass
    if sent == 0:
        break
print("ready")
sys.stdin.readline()
sock.setblocking(False)
try:
    while True:
        data = sock.recv(1 << 20)
        if data != b"fill":
            print(base64.b64encode(data).decode())
except BlockingIOError:
    pass
print("end")
'
}

# Seconds one request takes, as curl measures it.
timed() {
  curl -sS -o /dev/null -w '%{time_total}\n' --max-time 30 "$@" || echo "failed"
}

inside() {
  local bin="$1" scratch="$TOLVANE_SANDBOX" base=http://127.0.0.1:8080 n
  mkdir -p "$scratch/templates"
  coproc LOG { stalled_log; }
  local line
  if ! read -r -t 10 line <&"${LOG[0]}" || [[ $line != ready ]]; then
    die "the stalled log did not get ready"
  fi

  "$bin" -template_dir "$scratch/templates" 2>"$scratch/stderr" &
  local pid=$!
  waitForPort 8080 "$pid" || die "tolvane did not start"

  local ad_body='<Autodiscover><Request></Request></Autodiscover>'
  local probe=() autodiscover=() together=()
  for n in 1 2 3; do probe+=("$(timed "$base/stalled/alone/$n")"); done
  for n in 1 2 3; do
    autodiscover+=("$(timed --data-binary "$ad_body" "$base/autodiscover/autodiscover.xml?n=$n")")
  done
  mapfile -t together < <(seq 1 20 | xargs -P 20 -I{} curl -sS -o /dev/null -w '%{time_total}\n' \
    --max-time 30 "$base/stalled/together/{}")
  kill "$pid"
  wait "$pid" 2>/dev/null || true

  echo drain >&"${LOG[1]}"
  local records=()
  while read -r -t 10 line <&"${LOG[0]}" && [[ $line != end ]]; do
    records+=("$(printf '%s' "$line" | base64 -d | tr '\n' ' ')")
  done

  # Every request's lines: its own target in the log's records or on standard error.
  local expected=() target
  for n in 1 2 3; do expected+=("/stalled/alone/$n 404 ") ; done
  for n in 1 2 3; do
    target="/autodiscover/autodiscover.xml?n=$n"
    expected+=("$target 100 <Autodiscover>" "$target 100 {{ Autodiscover}  }" "$target 404 No email")
  done
  for n in $(seq 1 20); do expected+=("/stalled/together/$n 404 "); done
  local in_log=0 on_stderr=0 missing=0 twice=0 count
  for line in "${expected[@]}"; do
    count=0
    for record in "${records[@]}"; do [[ $record == *"$line"* ]] && count=$((count + 1)); done
    in_log=$((in_log + count))
    local err
    err="$(grep -cF -- "$line" "$scratch/stderr" || true)"
    on_stderr=$((on_stderr + err))
    count=$((count + err))
    ((count == 0)) && missing=$((missing + 1))
    ((count > 1)) && twice=$((twice + 1))
  done

  ms() { printf '%s\n' "$@" | awk '$1 != "failed" {printf "%s%.0f", sep, $1 * 1000; sep = " "} $1 == "failed" {printf "%sfailed", sep; sep = " "}'; }
  local worst
  worst="$(printf '%s\n' "${together[@]}" | sort -g | tail -1)"
  echo "== log daemon that stops reading (its queue full); $(basename "$bin")"
  printf '%-46s %s ms\n' "fresh request, one line (3 in a row)" "$(ms "${probe[@]}")"
  printf '%-46s %s ms\n' "fresh Autodiscover request, three lines" "$(ms "${autodiscover[@]}")"
  printf '%-46s %s ms (max of %s)\n' "20 requests at once, one line each" "$(ms "$worst")" "${#together[@]}"
  printf '%-46s %s expected: %s in the log, %s on stderr, %s missing, %s twice\n' \
    "lines" "${#expected[@]}" "$in_log" "$on_stderr" "$missing" "$twice"
}

if [[ ${1:-} == --inside ]]; then
  shift
  inside "$@"
else
  outside "$@"
fi
