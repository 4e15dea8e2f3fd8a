#!/usr/bin/env bash
# Checks the TLS front (deploy/caddy/Caddyfile) as an operator would run it, with two replicas,
# each in a network namespace of its own behind a bridge, Caddy with its internal CA, all inside a
# private sandbox (tests/harness/sandbox): a certificate is issued on demand for a domain whose MX
# is the provider's and refused for another, the log names the client and not the proxy, and the
# two replicas restarted one after the other under load lose no request and no log line.
#
#   packaging/proxy_check.sh [BINARY]   (default: the release build, else the dev build)
# Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-}
if [[ -z $bin ]]; then
  for candidate in build/release/service/tolvane build/dev/service/tolvane; do
    if [[ -x $candidate ]]; then
      bin=$candidate
      break
    fi
  done
fi
[[ -n $bin && -x $bin ]] || { echo "proxy_check: no tolvane binary (build one first)" >&2; exit 2; }
bash scripts/deps.sh caddy
exec tests/harness/sandbox -- python3 packaging/proxy_check.py "$(realpath "$bin")"
