#!/usr/bin/env bash
# Demo: installs what is missing, builds the dev preset, then runs tolvane on templates/ inside the test
# sandbox (private network, its own DNS server and syslog listener; nothing reaches the host), sends
# one request of each kind and prints the replies and the log lines they left.
#
#   sudo scripts/demo.sh              # from a terminal: afterwards a shell inside the sandbox
#   sudo scripts/demo.sh --no-shell   # only the replies and the log, then exit 0
#
# Options:
#   --shell      leave a shell inside the sandbox afterwards (the default when stdin is a terminal;
#                without a terminal there is never a shell)
#   --no-shell   exit after the replies
#   --no-build   skip installing packages and building; use the binary that is there
#   -h, --help   this text
# The zone served: hosted.example (MX mx1.mx.quenmark.net., under the provider's suffix, so accepted)
# and elsewhere.example (MX mail.elsewhere.example., refused). Set TOLVANE_BIN to run another binary.
# Exit status 0, or 1 when the service could not start or ended during the demo.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# shellcheck source=scripts/wait_for_port.sh
source "$repo/scripts/wait_for_port.sh"

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }

# ---- outside the sandbox ---------------------------------------------------------------------------
outside() {
  local shell=auto build=1
  while (($#)); do
    case "$1" in
      --shell) shell=yes ;;
      --no-shell) shell=no ;;
      --no-build) build=0 ;;
      -h | --help) usage; exit 0 ;;
      *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
  done
  [[ $(id -u) -eq 0 ]] || { echo "demo.sh: run as root (bash scripts/demo.sh)" >&2; exit 1; }
  cd "$repo"
  if ((build)); then
    bash scripts/deps.sh
    cmake --preset dev
    cmake --build --preset dev
  fi
  local bin="${TOLVANE_BIN:-$repo/build/dev/service/tolvane}"
  [[ -x $bin ]] || { echo "demo.sh: no binary at $bin" >&2; exit 1; }
  if [[ $shell == auto ]]; then shell=no; [[ -t 0 ]] && shell=yes; fi
  [[ -t 0 ]] || shell=no
  exec "$repo/tests/harness/sandbox" -- "${BASH_SOURCE[0]}" --inside "$bin" "$shell"
}

# ---- inside the sandbox ----------------------------------------------------------------------------
show() {
  local title="$1"
  shift
  printf '\n===== %s\n$ curl -i' "$title"
  printf " %q" "$@"
  printf '\n'

  curl -sS -i --max-time 30 "$@" || echo "(curl failed with status $?)"
  echo
}

# Writes <dir>/<origin>.zone: SOA, NS and the name server's address, then the records on stdin.
write_zone() {
  local dir="$1" origin="$2"
  {
    printf '$ORIGIN %s.\n$TTL 300\n' "$origin"
    printf '@    IN SOA ns.%s. hostmaster.%s. 1 3600 600 86400 300\n' "$origin" "$origin"
    printf '@    IN NS  ns.%s.\nns   IN A   127.0.0.1\n' "$origin"
    cat
  } >"$dir/$origin.zone"
}

inside() {
  local bin="$1" shell="$2"
  local zones="$TOLVANE_SANDBOX/zones"
  mkdir -p "$zones"
  write_zone "$zones" hosted.example <<'EOF'
@    IN MX  10 mx1.mx.quenmark.net.
@    IN MX  20 mx2.mx.quenmark.net.
EOF
  write_zone "$zones" elsewhere.example <<'EOF'
@    IN MX  10 mail.elsewhere.example.
mail IN A   192.0.2.25
EOF
  python3 "$TOLVANE_HARNESS/nsd_ctl.py" --dir "$TOLVANE_SANDBOX/nsd" start \
    "hosted.example=$zones/hosted.example.zone" "elsewhere.example=$zones/elsewhere.example.zone"

  echo "===== tolvane -template_dir $repo/templates   (stderr: $TOLVANE_SANDBOX/tolvane.err)"
  "$bin" -template_dir "$repo/templates" 2>"$TOLVANE_SANDBOX/tolvane.err" &
  local pid=$!
  if ! waitForPort 8080 "$pid"; then
    echo "tolvane did not start:" >&2
    cat "$TOLVANE_SANDBOX/tolvane.err" >&2
    exit 1
  fi

  local base=http://localhost:8080
  show "Thunderbird, hosted domain" "$base/mail/config-v1.1.xml?emailaddress=alice%40hosted.example"
  show "Thunderbird, other domain" "$base/mail/config-v1.1.xml?emailaddress=bob%40elsewhere.example"
  show "iOS, hosted domain" "$base/email.mobileconfig?email=alice%40hosted.example"
  show "iOS, other domain" "$base/email.mobileconfig?email=bob%40elsewhere.example"
  cat >"$TOLVANE_SANDBOX/autodiscover-request.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006">
  <Request>
    <EMailAddress>alice@hosted.example</EMailAddress>
    <AcceptableResponseSchema>http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a</AcceptableResponseSchema>
  </Request>
</Autodiscover>
EOF
  printf '\n===== request body %s\n' "$TOLVANE_SANDBOX/autodiscover-request.xml"
  cat "$TOLVANE_SANDBOX/autodiscover-request.xml"
  show "Outlook Autodiscover, hosted domain" -H 'Content-Type: text/xml' \
    --data-binary "@$TOLVANE_SANDBOX/autodiscover-request.xml" "$base/autodiscover/autodiscover.xml"
  show "A path no route names" "$base/wp-login.php"

  sleep 0.3  # log lines are written just after each reply
  cat >"$TOLVANE_SANDBOX/demo.bashrc" <<'EOF'
PS1='[tolvane sandbox] \w\$ '
# Prints every syslog record captured so far, byte for byte.
records() {
  python3 -c 'import base64, json, sys
for line in open(sys.argv[1], "rb"):
    sys.stdout.buffer.write(base64.b64decode(json.loads(line)["data"]))' "$TOLVANE_SYSLOG"
}
EOF
  # shellcheck source=/dev/null
  source "$TOLVANE_SANDBOX/demo.bashrc"
  printf '\n===== syslog records received at /dev/log\n'
  records
  if [[ -s $TOLVANE_SANDBOX/tolvane.err ]]; then
    printf '\n===== tolvane standard error\n'
    cat "$TOLVANE_SANDBOX/tolvane.err"
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    local status=0
    wait "$pid" || status=$?
    printf '\n===== tolvane is no longer running (exit status %s)\n' "$status"
    exit 1
  fi

  if [[ $shell == yes ]]; then
    cat <<EOF

===== a shell inside the sandbox; tolvane runs as pid $pid. Try for example:
  curl -i 'http://localhost:8080/config-v1.1.xml?emailaddress=you@hosted.example'
  curl -i 'http://localhost:8080/email.mobileconfig?email=you@elsewhere.example'
  records     # the syslog records captured so far
Leave with "exit": the sandbox and everything in it go away.
EOF
    bash --rcfile "$TOLVANE_SANDBOX/demo.bashrc" -i || true
  fi
  exit 0
}

if [[ ${1:-} == --inside ]]; then
  shift
  inside "$@"
else
  outside "$@"
fi
