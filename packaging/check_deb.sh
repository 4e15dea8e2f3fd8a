#!/usr/bin/env bash
# Inspects a built tolvane package: the files it installs, its configuration files and the
# shared-library dependencies computed for the program.
# usage: check_deb.sh PACKAGE.deb
#        check_deb.sh --build BUILD_DIR   (packages that build tree into a scratch directory first)
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

if [[ $1 == --build ]]; then
  cpack --config "$2/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log"
    fail "cpack could not build the package"
  }
  debs=("$scratch"/out/tolvane_*.deb)
  [[ -f ${debs[0]} ]] || fail "cpack left no tolvane_*.deb"
  deb=${debs[0]}
else
  deb=$1
fi
echo "checking $deb"

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
templates=(config-v1.1.xml.template mobileconfig.xml.template autodiscover.xml.template)
want=(./usr/bin/tolvane ./usr/lib/systemd/system/tolvane.service ./usr/share/man/man8/tolvane.8.gz
  ./usr/bin/tolvane-check ./usr/share/man/man1/tolvane-check.1.gz ./usr/share/tolvane/autoconfig.rng)
for t in "${templates[@]}"; do want+=("./usr/share/tolvane/templates/$t"); done
for path in "${want[@]}"; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done
for program in tolvane tolvane-check; do
  grep -q "^-rwxr-xr-x ./usr/bin/$program\$" <<<"$contents" || fail "/usr/bin/$program is not mode 0755"
done
# Nothing else may slip in: no headers, static libraries or test programs.
stray=$(awk '$1 !~ /^d/ {print $2}' <<<"$contents" |
  grep -Ev '^\./usr/(bin/tolvane|lib/systemd/system/tolvane\.service|share/man/man8/tolvane\.8\.gz|share/tolvane/templates/.+)$' |
  grep -Ev '^\./usr/(bin/tolvane-check|share/man/man1/tolvane-check\.1\.gz|share/tolvane/autoconfig\.rng)$' ||
  true)
[[ -z $stray ]] || fail "unexpected files in the package: $stray"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == tolvane ]] || fail "package name is '$(field Package)'"
[[ $(field Section) == net ]] || fail "section is '$(field Section)'"
[[ -n $(field Maintainer) ]] || fail "no maintainer"
depends=$(field Depends)
for lib in libc-ares2 libexpat1 libc6 libxml2; do
  pattern="(^|[ ,])$lib([ ,(]|\$)"
  [[ $depends =~ $pattern ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb --control "$deb" "$scratch/control"
[[ -f $scratch/control/conffiles ]] || fail "no conffiles"
for t in "${templates[@]}"; do
  grep -qx "/usr/share/tolvane/templates/$t" "$scratch/control/conffiles" ||
    fail "$t is not a conffile"
done
while read -r conffile; do
  grep -q " .$conffile\$" <<<"$contents" || fail "conffile $conffile is not in the package"
done <"$scratch/control/conffiles"
for script in postinst prerm postrm; do
  [[ -x $scratch/control/$script ]] || fail "maintainer script $script missing or not executable"
done

dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$scratch" ./usr/share/man/man8/tolvane.8.gz
gzip -dc "$scratch/usr/share/man/man8/tolvane.8.gz" | grep -q '^\.TH TOLVANE 8' ||
  fail "the manual page does not unpack to tolvane(8)"

echo "$info" | sed -n '/^ [A-Z][A-Za-z-]*: /,$p'
echo "package: ok"
