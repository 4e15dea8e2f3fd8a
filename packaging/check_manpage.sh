#!/usr/bin/env bash
# Renders the manual page with every groff warning enabled; any warning fails. Exit 77 (skip)
# where groff is missing.
# usage: check_manpage.sh MANPAGE
set -euo pipefail
page=$1
if ! command -v groff >/dev/null; then
  echo "SKIP: groff not installed (Debian package groff-base); manual page not checked"
  exit 77
fi
out=$(groff -ww -z -man "$page" 2>&1)
if [[ -n $out ]]; then
  echo "$out"
  echo "FAIL: groff warns about $page"
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ROUTES TEMPLATES "MX SUFFIXES" LOG "EXIT STATUS" \
  FILES "SEE ALSO"; do
  grep -qx "\.SH \"\?$section\"\?" "$page" || {
    echo "FAIL: section $section missing"
    exit 1
  }
done
echo "manual page: clean"
