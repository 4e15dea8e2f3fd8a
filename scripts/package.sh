#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the release preset (prefix /usr),
# packs build/release/tolvane_<version>-<revision>_amd64.deb and checks it. Extra arguments go to the
# configure step, e.g. -DTOLVANE_PROVIDER_MX_SUFFIX=.mx.example.net.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Without the tests, the default target is exactly what the package holds: every program, manual
# page and document the project installs. The tests are built and run by scripts/test.sh.
cmake --preset release -DTOLVANE_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build --preset release
(cd build/release && cpack -G DEB)
debs=(build/release/tolvane_*_amd64.deb)
newest=$(ls -t "${debs[@]}" | head -n 1)
bash packaging/check_deb.sh "$newest"
echo "built $newest"
