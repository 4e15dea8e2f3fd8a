#!/usr/bin/env bash
# Verifies the systemd unit offline with systemd-analyze; any message at all counts as a failure,
# because unknown keys are only warned about. Then rates its sandbox. Exit 77 (skip) where systemd-analyze is missing.
# usage: check_unit.sh UNIT MANPAGE
set -euo pipefail
unit=$1 manpage=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not installed (Debian package systemd); unit not verified"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# verify insists that ExecStart names an executable and that Documentation= finds its page, so
# point the program at one that exists here and the page search at this build's page.
mkdir -p "$scratch/man/man8"
cp "$manpage" "$scratch/man/man8/tolvane.8"
grep -q '^ExecStart=/usr/bin/tolvane -template_dir /etc/tolvane/templates/ -domain_lookups -ops_listen 127.0.0.1:9090$' "$unit" || {
  echo "FAIL: ExecStart does not run /usr/bin/tolvane on /etc/tolvane/templates/ with -domain_lookups and the operations port"
  exit 1
}
sed 's|^ExecStart=/usr/bin/tolvane |ExecStart=/bin/true |' "$unit" >"$scratch/tolvane.service"
out=$(cd "$scratch" && MANPATH="$scratch/man" systemd-analyze verify ./tolvane.service 2>&1) || {
  echo "$out"
  echo "FAIL: systemd-analyze verify"
  exit 1
}
if [[ -n $out ]]; then
  echo "$out"
  echo "FAIL: systemd-analyze verify complained"
  exit 1
fi
echo "systemd-analyze verify: clean"

# The sandbox must keep its exposure level at 1.2 or below ("OK").
out=$(cd "$scratch" && systemd-analyze security --offline=yes --no-pager ./tolvane.service 2>&1) || true
score=$(sed -n 's/.*exposure level for tolvane\.service: \([0-9.]*\).*/\1/p' <<<"$out")
if ! awk -v s="$score" 'BEGIN {exit !(s != "" && s <= 1.2)}'; then
  grep '✗' <<<"$out" || echo "$out"
  echo "FAIL: exposure level '$score' above 1.2"
  exit 1
fi
echo "systemd-analyze security: exposure level $score"
