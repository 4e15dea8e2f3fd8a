#!/usr/bin/env bash
# Checks that the image depends on the commit alone, not on the folder it is built in: two fresh
# clones of one commit, at paths of different lengths, each build the package and the image from
# scratch (scripts/image.sh, ccache off, so every object is compiled in its own folder); the
# binaries, image ids, manifest digests and archives must be the same. On a difference, the files
# of the two images that differ are listed.
# Needs root (scripts/image.sh); the container storage is a scratch one, removed at the end with
# both clones. Some ten minutes: two release builds.
#   [COMMIT]   what to build (default HEAD; uncommitted changes are not part of it)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
repo=$PWD
[[ $(id -u) == 0 ]] || {
  echo "FAIL: needs root (scripts/image.sh)"
  exit 1
}
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
scratch=$(mktemp -d /tmp/tolvane-reproducible.XXXXXX)
cleanUp() {
  set +e
  podman rmi -af >/dev/null 2>&1
  rm -rf --one-file-system "$scratch"
  true
}
trap cleanUp EXIT
trap 'exit 130' INT TERM HUP

cat >"$scratch/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$scratch/storage"
runroot = "$scratch/run"
EOF
cat >"$scratch/containers.conf" <<EOF
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$scratch/libpod"
EOF
export CONTAINERS_CONF=$scratch/containers.conf CONTAINERS_STORAGE_CONF=$scratch/storage.conf
# A cached object compiled in the other folder would hide a path that differs between them.
export CCACHE_DISABLE=1

# shellcheck source=packaging/check_lib.sh
source "$repo/packaging/check_lib.sh"

folders=("$scratch/a" "$scratch/a-folder/with/a/longer/path/b")
for dir in "${folders[@]}"; do
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-checkout "$repo" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  echo "building $commit in $dir"
  (cd "$dir" && bash scripts/image.sh) >"$dir.log" 2>&1 || {
    tail -n 30 "$dir.log"
    echo "FAIL: scripts/image.sh in $dir"
    exit 1
  }
  sed -n '/^built /,$p' "$dir.log"
done

field() { sed -n "s/^  $2 *//p" "$1.log"; }
archiveOf() { ls "$1"/build/image/tolvane_*.oci.tar; }
a=${folders[0]} b=${folders[1]}
check "one binary" cmp "$a/build/release/service/tolvane" "$b/build/release/service/tolvane"
check "one image id ($(field "$a" "image id"))" [ "$(field "$a" "image id")" = "$(field "$b" "image id")" ]
check "one digest ($(field "$a" digest))" [ "$(field "$a" digest)" = "$(field "$b" digest)" ]
check "one archive" cmp "$(archiveOf "$a")" "$(archiveOf "$b")"
check "one SBOM" cmp "$a"/build/image/tolvane_*.spdx.json "$b"/build/image/tolvane_*.spdx.json

if ! cmp -s "$(archiveOf "$a")" "$(archiveOf "$b")"; then
  # Each archive's layer, unpacked, as "sha256 path" lines; the lines that differ name the files.
  for dir in "$a" "$b"; do
    mkdir -p "$dir.layout" "$dir.tree"
    tar -xf "$(archiveOf "$dir")" -C "$dir.layout"
    for blob in "$dir.layout"/blobs/sha256/*; do
      tar -tzf "$blob" >/dev/null 2>&1 && tar -xzf "$blob" -C "$dir.tree"
    done
    (cd "$dir.tree" && find . -type f -exec sha256sum {} + | sort -k2) >"$dir.sums"
  done
  echo "files that differ:"
  diff "$a.sums" "$b.sums" | sed -n 's/^[<>] [0-9a-f]*  /  /p' | sort -u || true
fi
summary || exit 1
