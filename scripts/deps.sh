#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is present.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libc-ares-dev libexpat1-dev libgtest-dev libgmock-dev
  python3 iproute2 util-linux nsd libxml2-utils curl
  dpkg-dev libsystemd-dev lintian
)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
