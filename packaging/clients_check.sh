#!/usr/bin/env bash
# Real mail client programs, written by others, set up accounts against the built service: Horde's
# Mail_Autoconfig library (Debian) and Delta Chat's core (npm registry), in a private network and
# mount namespace (tests/harness/sandbox) with a stub name server, nginx terminating TLS with a
# throw-away CA the clients trust (bound over /etc/ssl/certs in that namespace only), and stand-in
# IMAP and SMTP servers that record each login. For a plain address, a "+" address and a lookup
# without an address, it prints what each client asked and ended with, and checks the servers, ports,
# TLS and login name. Installs what it lacks. Needs root; about a minute once installed.
#   packaging/clients_check.sh [TOLVANE_BINARY]     (default build/dev/service/tolvane)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/dev/service/tolvane}
[[ -x $bin ]] || {
  echo "FAIL: $bin is not built (cmake --preset dev && cmake --build --preset dev)"
  exit 1
}

# Delta Chat's core, pinned: later releases trust only the root certificates built into them for
# their https lookup, so no throw-away CA can stand in for a public one.
deltachatVersion=1.139.3
export DEBIAN_FRONTEND=noninteractive
missing=()
for pkg in php-cli php-mbstring php-horde-mail-autoconfig openssl; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
command -v nginx >/dev/null || missing+=(nginx-light)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
npmDir=build/clients
deltachat=$npmDir/node_modules/@deltachat/stdio-rpc-server-linux-x64/deltachat-rpc-server
if [[ ! -x $deltachat ]] ||
  ! grep -q "\"version\": \"$deltachatVersion\"" "$npmDir/node_modules/@deltachat/stdio-rpc-server/package.json"; then
  mkdir -p "$npmDir"
  npm install --prefix "$npmDir" --no-audit --no-fund --loglevel=error \
    "@deltachat/stdio-rpc-server@$deltachatVersion" >/dev/null
fi
echo "clients: php-horde-mail-autoconfig $(dpkg-query -W -f='${Version}' php-horde-mail-autoconfig)," \
  "@deltachat/stdio-rpc-server $deltachatVersion, $(nginx -v 2>&1 | sed 's/^nginx version: //')"

tests/harness/sandbox -- python3 packaging/clients/clients_check.py --bin "$bin" --deltachat "$deltachat"
