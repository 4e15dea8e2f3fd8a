#!/usr/bin/env bash
# Inspects a built tolvane package: the files it installs, its configuration files, the
# shared-library dependencies computed for the programs, its changelog, and lintian's verdict.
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
# Mode and path of each entry (a link's own path, not its target).
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, ($1 ~ /^l/ ? $(NF - 2) : $NF)}')
listing=$(dpkg-deb --contents "$deb")
templates=(config-v1.1.xml.template mobileconfig.xml.template autodiscover.xml.template)
want=(./usr/bin/tolvane ./usr/lib/systemd/system/tolvane.service ./usr/share/man/man8/tolvane.8.gz
  ./usr/share/doc/tolvane/copyright ./usr/share/doc/tolvane/changelog.Debian.gz
  ./usr/bin/tolvane-check ./usr/share/man/man1/tolvane-check.1.gz ./usr/share/tolvane/autoconfig.rng)
for t in "${templates[@]}"; do want+=("./etc/tolvane/templates/$t"); done
for path in "${want[@]}"; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done
# The program's built-in directory leads to the configuration files.
grep -q ' ./usr/share/tolvane/templates -> /etc/tolvane/templates$' <<<"$listing" ||
  fail "/usr/share/tolvane/templates is not a link to /etc/tolvane/templates"
# Every program (tolvane and any other the project installs) is executable and has its manual page.
programs=$(awk '$1 !~ /^d/ && $2 ~ /^\.\/usr\/bin\// {print $1, $2}' <<<"$contents")
while read -r mode path; do
  [[ $mode == -rwxr-xr-x ]] || fail "$path is not mode 0755"
  name=${path##*/}
  grep -Eq " \./usr/share/man/man[1-8]/$name\.[1-8]\.gz\$" <<<"$contents" ||
    fail "$name has no manual page"
done <<<"$programs"
# Nothing else may slip in: no headers, static libraries or test programs.
stray=$(awk '$1 !~ /^d/ {print $2}' <<<"$contents" |
  grep -Ev '^\./usr/(bin/[^/]+|lib/systemd/system/tolvane\.service|share/man/man[1-8]/[^/]+\.[1-8]\.gz|share/doc/tolvane/(copyright|changelog\.Debian\.gz)|share/lintian/overrides/tolvane|share/tolvane/templates|share/tolvane/autoconfig\.rng)$' |
  grep -Ev '^\./etc/tolvane/templates/[^/]+$' ||
  true)
[[ -z $stray ]] || fail "unexpected files in the package: $stray"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == tolvane ]] || fail "package name is '$(field Package)'"
[[ $(field Section) == net ]] || fail "section is '$(field Section)'"
[[ -n $(field Maintainer) ]] || fail "no maintainer"
depends=$(field Depends)
for lib in libc-ares2 libexpat1 libssl3 libc6 init-system-helpers libxml2; do
  pattern="(^|[ ,])$lib([ ,(]|\$)"
  [[ $depends =~ $pattern ]] || fail "Depends lacks $lib: $depends"
done
# Start-up notices are the program's own datagrams: libsystemd must not come back.
[[ ! $depends =~ libsystemd ]] || fail "Depends names libsystemd: $depends"

dpkg-deb --control "$deb" "$scratch/control"
[[ -f $scratch/control/conffiles ]] || fail "no conffiles"
for t in "${templates[@]}"; do
  grep -qx "/etc/tolvane/templates/$t" "$scratch/control/conffiles" ||
    fail "$t is not a conffile"
done
while read -r conffile; do
  [[ $conffile == /etc/* ]] || fail "conffile $conffile lies outside /etc"
  grep -q " .$conffile\$" <<<"$contents" || fail "conffile $conffile is not in the package"
done <"$scratch/control/conffiles"
for script in postinst prerm postrm; do
  [[ -x $scratch/control/$script ]] || fail "maintainer script $script missing or not executable"
done

dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$scratch" ./usr/share/man/man8/tolvane.8.gz \
  ./usr/share/doc/tolvane/changelog.Debian.gz
gzip -dc "$scratch/usr/share/man/man8/tolvane.8.gz" | grep -q '^\.TH TOLVANE 8' ||
  fail "the manual page does not unpack to tolvane(8)"

gzip -dc "$scratch/usr/share/doc/tolvane/changelog.Debian.gz" 2>/dev/null |
  head -n 1 | grep -qF "tolvane ($(field Version)) " ||
  fail "changelog.Debian.gz does not start with an entry for $(field Version)"

# Errors and warnings both fail; informational tags are only shown.
if command -v lintian >/dev/null; then
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || {
    echo "$out"
    fail "lintian"
  }
  echo "lintian: clean"
else
  echo "lintian not installed (Debian package lintian): not run"
fi

echo "$info" | sed -n '/^ [A-Z][A-Za-z-]*: /,$p'
echo "package: ok"
