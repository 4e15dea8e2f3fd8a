#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is present, and
# apt altogether when nothing is missing (one dpkg-query for all, so a re-run costs little).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libc-ares-dev libexpat1-dev libgtest-dev libgmock-dev libxml2-dev
  python3 python3-yaml iproute2 util-linux nsd libxml2-utils curl
  dpkg-dev lintian libssl-dev openssl python3-cryptography
  prometheus-cpp-dev prometheus
)
packages+=("$@")
# Unknown packages go unlisted (and make dpkg-query fail): they count as missing.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p install ok installed" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
