#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the release preset (prefix /usr),
# packs build/release/tolvane_<version>_amd64.deb and checks it. Extra arguments go to the
# configure step, e.g. -DTOLVANE_PROVIDER_MX_SUFFIX=.mx.example.net.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release "$@" >/dev/null
# Only what the package holds; the tests are built and run by scripts/test.sh.
cmake --build --preset release --target tolvane tolvane_manpage
(cd build/release && cpack -G DEB)
debs=(build/release/tolvane_*_amd64.deb)
newest=$(ls -t "${debs[@]}" | head -n 1)
bash packaging/check_deb.sh "$newest"
echo "built $newest"
