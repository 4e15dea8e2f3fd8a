#!/usr/bin/env bash
# Builds the container image tolvane:<version> from scratch in the local container storage and
# writes it as an OCI archive, build/image/tolvane_<version>.oci.tar (podman load / docker load).
# Contents: the files of the Debian package scripts/package.sh builds (less the template checker,
# see below), the shared libraries the service's binary loads and the loader, each taken from its
# Debian package with that package's copyright file, passwd/group entries for user 65532 and UTC as
# the local time zone. For scanners: a dpkg database entry per package carried
# (/var/lib/dpkg/status.d/), /etc/os-release, and an SPDX SBOM (in the image and beside the archive,
# scripts/image_inventory.py). No shell, no package manager. Any checkout of one commit gives the
# same image digest: the binary holds no build paths (-ffile-prefix-map), every time stamp is the
# commit's (SOURCE_DATE_EPOCH), the files go in sorted, and no label reads the checkout's folder or
# git configuration. The digest printed is the manifest's in the archive: what `podman load` of it
# and a registry it is pushed to show.
# Needs root. Extra arguments go to scripts/package.sh (and so to the configure step).
#   --deb FILE   use this package instead of building one
# The source label is the package's Homepage (the CMake setting TOLVANE_PROJECT_URL, a placeholder
# unless set) or TOLVANE_IMAGE_SOURCE; either must be an https:// or http:// URL.
set -euo pipefail
# One collation for sort and find, whatever the caller's locale.
export LC_ALL=C
cd "$(dirname "$0")/.."
repo=$PWD
[[ $(id -u) == 0 ]] || {
  echo "image.sh: needs root (container storage, package downloads)" >&2
  exit 1
}
deb=
if [[ ${1:-} == --deb ]]; then
  deb=$(realpath "${2:?--deb needs a file}")
  shift 2
fi
bash scripts/deps.sh buildah podman runc binutils

if [[ -z $deb ]]; then
  bash scripts/package.sh "$@"
  deb=$(ls -t build/release/tolvane_*_amd64.deb | head -n 1)
fi
version=$(dpkg-deb --field "$deb" Version)
version=${version%-*}
image=localhost/tolvane:$version
out=$repo/build/image
mkdir -p "$out/debs"
work=$(mktemp -d "$out/work.XXXXXX")
container=
cleanUp() {
  set +e
  [[ -n $container ]] && buildah rm "$container" >/dev/null 2>&1
  rm -rf --one-file-system "$work"
}
trap cleanUp EXIT

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
source=${TOLVANE_IMAGE_SOURCE:-$(dpkg-deb --field "$deb" Homepage)}
[[ $source =~ ^https?://[^/@[:space:]]+(/[^[:space:]]*)?$ ]] || {
  echo "image.sh: the source label must be an http(s) URL without credentials, not '$source'" \
    "(TOLVANE_IMAGE_SOURCE, or the package's Homepage: -DTOLVANE_PROJECT_URL=...)" >&2
  exit 1
}

root=$work/root
mkdir -p "$root"
# The checker needs libxml2 and with it ICU (some 35 MB of data): three times the image. Templates
# are checked where they are edited, with the package or a build tree, before they are mounted.
dpkg-deb -x "$deb" "$root"
rm -f "$root/usr/bin/tolvane-check" "$root/usr/share/man/man1/tolvane-check.1.gz" \
  "$root/usr/share/tolvane/autoconfig.rng"
rmdir --ignore-fail-on-non-empty "$root/usr/share/man/man1" 2>/dev/null || true
binary=$root/usr/bin/tolvane
# Which package each file of the image comes from ("name<TAB>/path"), and each package's .deb.
owned=$work/owned.txt
(cd "$root" && find . \( -type f -o -type l \) -printf 'tolvane\t/%P\n') >"$owned"
printf 'tolvane\t%s\n' "$deb" >"$work/packages.txt"

# --- one Debian package at the version the archive offers now (Debian 12 with its security
# updates, the same release the binary was built on), downloaded once into build/image/debs and
# unpacked under $work/pkg/<name>; prints that folder
unpacked() {
  local pkg=$1 name ver file
  name=${pkg%%:*}
  if [[ ! -d $work/pkg/$name ]]; then
    ver=$(apt-cache policy "$pkg" | awk '$1 == "Candidate:" {print $2}')
    [[ -n $ver && $ver != "(none)" ]] || {
      apt-get update -qq
      ver=$(apt-cache policy "$pkg" | awk '$1 == "Candidate:" {print $2}')
    }
    file=$(ls "$out/debs/${name}_${ver//:/%3a}"_*.deb 2>/dev/null | head -n 1 || true)
    if [[ -z $file ]]; then
      (cd "$out/debs" && { apt-get download -q "$pkg=$ver" >/dev/null 2>&1 ||
        { apt-get update -qq && apt-get download -q "$pkg=$ver" >/dev/null; }; })
      file=$(ls "$out/debs/${name}_${ver//:/%3a}"_*.deb | head -n 1)
    fi
    mkdir -p "$work/pkg/$name"
    dpkg-deb -x "$file" "$work/pkg/$name"
    echo "$ver" >"$work/pkg/$name.version"
    printf '%s\t%s\n' "$name" "$file" >>"$work/packages.txt"
  fi
  echo "$work/pkg/$name"
}

# The package owning a path, tried as written, resolved, and with /usr added or removed (this
# machine merges /lib into /usr/lib; Debian 12's packages still name /lib).
owner() {
  local path=$1 p candidates
  # The name as given first: it is the soname link the loader looks for.
  candidates=("$path" "${path#/usr}" "/usr$path")
  p=$(realpath "$path")
  candidates+=("$p" "${p#/usr}" "/usr$p")
  for p in "${candidates[@]}"; do
    if line=$(dpkg-query -S "$p" 2>/dev/null); then
      echo "${line%%: *} $p"
      return 0
    fi
  done
  echo "image.sh: no package owns $path" >&2
  return 1
}

# Copies a path from an unpacked package into the image, following symbolic links inside it.
copyFrom() {
  local dir=$1 path=$2 target
  for _ in 1 2 3 4 5 6 7 8; do
    mkdir -p "$root$(dirname "$path")"
    cp -a "$dir$path" "$root$path"
    printf '%s\t%s\n' "$(basename "$dir")" "$path" >>"$owned"
    [[ -L $dir$path ]] || return 0
    target=$(readlink "$dir$path")
    [[ $target == /* ]] || target=$(dirname "$path")/$target
    path=$(realpath -m -s "$target")
  done
  echo "image.sh: too many links at $2" >&2
  return 1
}

# Copies a package's copyright file, /usr/share/doc/<name>/copyright. Some packages' doc folder
# is a link to a sibling package's (libstdc++6 -> gcc-12-base): the link goes in as Debian has it,
# and the sibling's copyright file with it (the sibling then is a package the image carries).
copyrightOf() {
  local pkg=$1 name dir linked
  name=${pkg%%:*}
  [[ -e $root/usr/share/doc/$name/copyright ]] && return 0
  dir=$(unpacked "$pkg")
  if [[ -L $dir/usr/share/doc/$name ]]; then
    mkdir -p "$root/usr/share/doc"
    cp -a "$dir/usr/share/doc/$name" "$root/usr/share/doc/$name"
    printf '%s\t%s\n' "$name" "/usr/share/doc/$name" >>"$owned"
    linked=$(basename "$(readlink "$dir/usr/share/doc/$name")")
    copyrightOf "$(owner "/usr/share/doc/$linked/copyright" | cut -d' ' -f1)"
    return
  fi
  copyFrom "$dir" "/usr/share/doc/$name/copyright"
}

# --- the runtime libraries: what the loader resolves for the binary, transitively, and the loader
mapfile -t libraries < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
  sort -u)
[[ ${#libraries[@]} -gt 0 ]] || {
  echo "image.sh: ldd found no libraries for $binary" >&2
  exit 1
}
: >"$out/libraries.txt"
for lib in "${libraries[@]}"; do
  read -r pkg path < <(owner "$lib")
  copyFrom "$(unpacked "$pkg")" "$path"
  copyrightOf "$pkg"
  echo "$path ${pkg%%:*} $(cat "$work/pkg/${pkg%%:*}.version")" >>"$out/libraries.txt"
done

# --- time zone, users
read -r pkg _ < <(owner /usr/share/zoneinfo/Etc/UTC)
copyFrom "$(unpacked "$pkg")" /usr/share/zoneinfo/Etc/UTC
copyrightOf "$pkg"
ln -s ../usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
printf '%s\n' 'root:x:0:0:root:/root:/usr/sbin/nologin' \
  'tolvane:x:65532:65532:tolvane:/nonexistent:/usr/sbin/nologin' >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'tolvane:x:65532:' >"$root/etc/group"
chmod 0644 "$root/etc/passwd" "$root/etc/group"
# Mount points the runtime fills; an empty /tmp for nothing in particular is left out on purpose.
mkdir -p "$root/proc" "$root/sys" "$root/dev"

# --- what scanners read: the release whose packages these are, the package database, the SBOM
# The libraries are this machine's release's (apt above): its os-release names the distribution.
osField() { sed -n "s/^$1=//p" /etc/os-release | tr -d '"'; }
distroId=$(osField ID)
distroVersion=$(osField VERSION_ID)
[[ -n $distroId && -n $distroVersion ]] || {
  echo "image.sh: /etc/os-release names no ID and VERSION_ID" >&2
  exit 1
}
{
  echo "PRETTY_NAME=\"tolvane $version ($(osField NAME) $(osField VERSION) packages)\""
  echo "NAME=\"$(osField NAME)\""
  echo "VERSION_ID=\"$distroVersion\""
  echo "VERSION=\"$(osField VERSION)\""
  echo "VERSION_CODENAME=$(osField VERSION_CODENAME)"
  echo "ID=$distroId"
  echo "HOME_URL=\"$source\""
} >"$root/etc/os-release"
sbom=$out/tolvane_$version.spdx.json
licenses=$(python3 scripts/image_inventory.py --root "$root" --packages "$work/packages.txt" \
  --owned "$owned" --version "$version" --revision "$revision" --source "$source" \
  --created "$SOURCE_DATE_EPOCH" --distro "$distroId-$distroVersion" --sbom "$sbom")
cp "$sbom" "$root/usr/share/doc/tolvane/tolvane.spdx.json"

# The same tree every time: owner root, no group or world write, one time stamp.
chown -R -h 0:0 "$root"
chmod -R go-w "$root"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# --- the image
container=$(buildah from --name "tolvane-image-$$" scratch)
mnt=$(buildah mount "$container")
# Sorted, so the layer's entries come in one order whatever the file system's.
(cd "$root" && find . -mindepth 1 -print0 | sort -z | tar --null --no-recursion --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" -T - -cf -) | tar -xpf - -C "$mnt"
buildah umount "$container" >/dev/null
buildah config \
  --entrypoint '["/usr/bin/tolvane", "-template_dir", "/etc/tolvane/templates/", "-domain_lookups", "-ops_listen", ":9090"]' \
  --user 65532:65532 --port 8080/tcp --port 9090/tcp --workingdir / --stop-signal SIGTERM \
  --env PATH=/usr/bin \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label "org.opencontainers.image.source=$source" \
  --label "org.opencontainers.image.licenses=$licenses" \
  --label "org.opencontainers.image.title=tolvane" \
  --label "org.opencontainers.image.description=Mail-client account settings after a DNS MX check" \
  --created-by "scripts/image.sh" \
  "$container"
buildah rmi "$image" >/dev/null 2>&1 || true
buildah commit --quiet --timestamp "$SOURCE_DATE_EPOCH" --format oci "$container" "$image" >/dev/null
buildah rm "$container" >/dev/null
container=

archive=$out/tolvane_$version.oci.tar
rm -f "$archive"
# The layer gzip-compressed (deterministic: no name or time in its header), the OCI layout packed by
# hand with fixed names, owners and times, so the archive too is the same file every time.
buildah push --quiet "$image" "oci:$work/layout:$image" >/dev/null
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  --format=posix --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
  -C "$work/layout" -cf "$archive" .
id=$(buildah inspect --type image --format '{{.FromImageID}}' "$image")
# The local storage keeps a manifest of its own (uncompressed layers); the one that travels is the
# archive's, with the gzip-compressed layer: podman load and a registry show its digest.
digest=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' \
  "$work/layout/index.json")
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "built $image"
echo "  image id    $id"
echo "  digest      $digest"
echo "  size        $size bytes uncompressed"
echo "  archive     ${archive#"$repo"/} ($(stat -c %s "$archive") bytes)"
echo "  sbom        ${sbom#"$repo"/}"
echo "  licenses    $licenses"
echo "  libraries   $(cut -d' ' -f2 "$out/libraries.txt" | sort -u | paste -sd' ' -)"
