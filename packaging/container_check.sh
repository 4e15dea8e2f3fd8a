#!/usr/bin/env bash
# Builds the container image (scripts/image.sh) and checks it as an operator and a scanner would:
# the archive `podman load`s with the digest image.sh printed, and a registry it is pushed to shows
# that digest too; the image holds /etc/os-release, a dpkg database entry for each package it
# carries and the SBOM written beside the archive, its labels name a URL and the libraries'
# licences, no libsystemd, at most 12 MB. Run hardened
# under podman (read-only root, no capabilities, user 65532) it serves the shipped templates, 200 for
# an address whose MX is the provider's and 404 for another, with both log lines in `podman logs`;
# `podman stop` with a request in flight returns within 2 s, exit status 0, the request answered;
# the DNS queries one request makes under a pod's resolv.conf; then the Kubernetes manifest under
# `podman kube play` serves the same, and `podman kube down` takes it away.
#
# Everything runs in a storage, configuration and network namespace of the check's own: podman's
# storage and run state live in a scratch folder (removed on every exit path with every container,
# pod, volume and image in it), containers use --network=host inside a private network namespace
# (tests/harness/sandbox) where a stub name server answers on 127.0.0.1:53.
# Needs root.
#   --bench       also measure one replica's throughput under podman against the same binary
#                 outside it (wrk, config GET), CPU per request and memory (for bench/RESULTS.md)
#   --deb FILE    build the image from this package instead of building one
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# ---------------------------------------------------------------------------------------------------
# Inside the sandbox: the checks themselves.
inside() {
  local scratch=$1 bench=$2 image=$3
  # shellcheck source=packaging/check_lib.sh
  source "$repo/packaging/check_lib.sh"
  now() { date +%s%N; }
  ms() { echo $((($2 - $1) / 1000000)); }

  removeAll() {
    set +e
    podman kube down "$repo/deploy/kubernetes/tolvane.yaml" >/dev/null 2>&1
    podman pod rm -af -t 0 >/dev/null 2>&1
    podman rm -af -t 0 >/dev/null 2>&1
    podman volume rm -af >/dev/null 2>&1
    [[ -n ${hostPid:-} ]] && kill -KILL "$hostPid" 2>/dev/null
    true
  }
  trap removeAll EXIT

  local suffix=.mx.quenmark.net. cacheFile=$repo/build/release/CMakeCache.txt
  if [[ -f $cacheFile ]]; then
    suffix=$(sed -n 's/^TOLVANE_PROVIDER_MX_SUFFIX:STRING=//p' "$cacheFile")
  fi
  cat >"$scratch/dns.json" <<EOF
{"names": {"hosted.example.": {"MX": [[10, "in1${suffix}"]]},
           "elsewhere.example.": {"MX": [[10, "mx.elsewhere.example."]]},
           "slow.example.": {"MX": [[10, "in1${suffix}"]], "delay": 0.5},
           "other.example.": {"MX": [[10, "in1.mx.example.net."]]}},
 "default": "NXDOMAIN"}
EOF
  python3 tests/harness/stub_dns.py start --config "$scratch/dns.json" --listen 127.0.0.1 \
    --pidfile "$scratch/stub.pid" --log "$scratch/queries.log"
  # The name server the container is given: the stub, one attempt of 3 s (so slow.example's answer,
  # held back 0.5 s, arrives), without and with the search list and ndots:5 of a Kubernetes pod.
  printf '%s\n' 'nameserver 127.0.0.1' 'options timeout:3 attempts:1' >"$scratch/resolv.plain"
  local podSearch='search default.svc.cluster.local svc.cluster.local cluster.local'
  printf '%s\n' 'nameserver 127.0.0.1' "$podSearch" 'options ndots:5 timeout:1 attempts:1' \
    >"$scratch/resolv.ndots5"
  printf '%s\n' 'nameserver 127.0.0.1' "$podSearch" 'options ndots:1 timeout:1 attempts:1' \
    >"$scratch/resolv.ndots1"

  local url='http://127.0.0.1:8080/mail/config-v1.1.xml?emailaddress=jo%40'
  status() { curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$url$1"; }
  statusIs() { [[ $(status "$1") == "$2" ]]; }
  served() { curl -s --max-time 5 "$url$1" | grep -qF -- "$2"; }
  listening() { (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; }
  waitListening() {
    for _ in $(seq 1000); do
      listening && return 0
      sleep 0.01
    done
    return 1
  }
  logged() { podman logs "$1" 2>&1 | grep -qF -- "$2"; }
  pidOf() { podman inspect --format '{{.State.Pid}}' "$1"; }
  statusField() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$(pidOf "$1")/status"; }
  hardened=(--read-only --read-only-tmpfs=false --cap-drop=all --security-opt=no-new-privileges
    --network=host)
  runWith() {
    local name=$1 resolv=$2
    shift 2
    # What follows the image goes to the program, after the entrypoint's own arguments.
    podman run -d --pull=never --name "$name" "${hardened[@]}" -v "$resolv:/etc/resolv.conf:ro" "$image" \
      "$@" >/dev/null
  }

  # --- a registry shows the digest image.sh printed ------------------------------------------------
  # A registry of our own on the sandbox's loopback, for the push and the manifest's digest.
  printf '%s\n' 'version: 0.1' 'log:' '  level: error' 'storage:' '  filesystem:' \
    "    rootdirectory: $scratch/registry" 'http:' '  addr: 127.0.0.1:5000' >"$scratch/registry.yml"
  docker-registry serve "$scratch/registry.yml" >"$scratch/registry.log" 2>&1 &
  local registryPid=$!
  registryUp() { curl -s -o /dev/null --max-time 1 http://127.0.0.1:5000/v2/; }
  check "the registry answers" within 10 registryUp
  local shown
  podman push -q --tls-verify=false "$image" 127.0.0.1:5000/tolvane:check >/dev/null 2>"$scratch/push.err" ||
    cat "$scratch/push.err"
  shown=$(curl -s -I --max-time 5 -H 'Accept: application/vnd.oci.image.manifest.v1+json' \
    http://127.0.0.1:5000/v2/tolvane/manifests/check | tr -d '\r' | sed -n 's/^docker-content-digest: //Ip')
  check "the registry shows the printed digest ($shown)" [ "$shown" = "$(cat "$scratch/digest")" ]
  kill "$registryPid"
  wait "$registryPid" 2>/dev/null || true

  # --- hardened under podman ---------------------------------------------------------------------
  local t0 t1 t2
  t0=$(now)
  runWith tolvane-check "$scratch/resolv.plain"
  t1=$(now)
  check "listening after podman run" waitListening
  t2=$(now)
  echo "start to ready: podman run returned after $(ms "$t0" "$t1") ms, port 8080 accepted after $(ms "$t0" "$t2") ms"
  check "runs as uid 65532" [ "$(statusField tolvane-check Uid)" = 65532 ]
  check "with no capabilities" [ "$(statusField tolvane-check CapEff)" = 0000000000000000 ]
  check "on a read-only root" [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' tolvane-check)" = true ]
  check "200 for a domain whose MX is the provider's" statusIs hosted.example 200
  check "the shipped template is served" served hosted.example '<domain>hosted.example</domain>'
  check "404 for another domain" statusIs elsewhere.example 404
  local line='/mail/config-v1.1.xml?emailaddress=jo%40'
  check "200 line in podman logs" within 3 logged tolvane-check \
    "${line}hosted.example 200 :-) /etc/tolvane/templates/"
  check "404 line in podman logs" within 3 logged tolvane-check "${line}elsewhere.example 404 Not a"

  # A request whose MX answer comes after 0.5 s is in flight when the stop comes.
  curl -s -o "$scratch/inflight.body" --max-time 10 -w '%{http_code}' "${url}slow.example" \
    >"$scratch/inflight.status" &
  local curlPid=$!
  for _ in $(seq 100); do
    grep -q '^slow.example' "$scratch/queries.log" 2>/dev/null && break
    sleep 0.01
  done
  t0=$(now)
  podman stop tolvane-check >/dev/null 2>"$scratch/stop.err" || true
  t1=$(now)
  wait "$curlPid" || true
  local stopMs
  stopMs=$(ms "$t0" "$t1")
  echo "podman stop with one request in flight: $stopMs ms"
  check "podman stop returns within 2 s ($stopMs ms)" [ "$stopMs" -lt 2000 ]
  check "exit status 0" [ "$(podman inspect --format '{{.State.ExitCode}}' tolvane-check)" = 0 ]
  check "the request in flight got its reply ($(cat "$scratch/inflight.status"))" \
    [ "$(cat "$scratch/inflight.status")" = 200 ]
  check "its document whole" grep -qF '</clientConfig>' "$scratch/inflight.body"
  check "and its log line" logged tolvane-check "${line}slow.example 200 :-) /etc/tolvane/templates/"
  check "nothing listens after the stop" bash -c '! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null'
  podman rm tolvane-check >/dev/null

  # --- another provider's exchangers, given to the image's entrypoint --------------------------------
  runWith tolvane-suffix "$scratch/resolv.plain" -mx_suffix .mx.example.net.
  waitListening
  check "-mx_suffix: 200 for a domain under the suffix given" statusIs other.example 200
  check "-mx_suffix: 404 for one under the built-in suffix" statusIs hosted.example 404
  podman rm -f -t 0 tolvane-suffix >/dev/null

  # --- DNS queries per request under a pod's resolv.conf -------------------------------------------
  local resolv domain count
  for resolv in ndots5 ndots1; do
    runWith "tolvane-$resolv" "$scratch/resolv.$resolv"
    waitListening
    for domain in hosted.example unknown.example; do
      : >"$scratch/queries.log"
      status "$domain" >/dev/null
      count=$(grep -c . "$scratch/queries.log" || true)
      echo "queries for one request, $resolv, $domain: $count ($(awk '{print $1}' "$scratch/queries.log" | paste -sd' ' -))"
      eval "queries_${resolv}_${domain%%.*}=$count"
    done
    podman rm -f -t 0 "tolvane-$resolv" >/dev/null
  done
  # shellcheck disable=SC2154  # set by the eval above
  check "ndots:1 makes one query per request for a domain with an MX (ndots:5: $queries_ndots5_hosted)" \
    [ "$queries_ndots1_hosted" = 1 ]

  # --- one replica's figures: the container against the same binary outside it ------------------
  if ((bench)); then
    benchmark "$scratch" "$image"
  fi

  # --- the Kubernetes manifest under podman kube play ---------------------------------------------
  local manifest=$repo/deploy/kubernetes/tolvane.yaml
  play() { podman kube play --network host "$manifest" >"$scratch/play.log" 2>&1 || { cat "$scratch/play.log"; false; }; }
  # The replica that cannot bind (see below) is restarted over and over; podman 4.3 sometimes fails to
  # remove it mid-restart ("device or resource busy"). A second kube down then finds it stopped.
  down() {
    podman kube down "$manifest" >"$scratch/down.log" 2>&1 && return 0
    echo "note: podman kube down failed once: $(grep -m 1 -o 'removing container.*' "$scratch/down.log" | cut -c 1-120)"
    podman kube down "$manifest" >>"$scratch/down.log" 2>&1 || [[ -z $(podman pod ps -q) ]] ||
      { cat "$scratch/down.log"; false; }
  }
  # The manifest names the image by a registry's reference: the image built here under that name.
  podman tag "$image" "$(sed -n 's/^ *image: //p' "$manifest")"
  check "podman kube play --network host deploy/kubernetes/tolvane.yaml" play
  check "the pod serves" within 10 statusIs hosted.example 200
  # Both replicas share the host's network here, so only one can bind port 8080; the other ends
  # with status 2 and is restarted, which is this check's doing, not the manifest's.
  local serving=
  for name in $(podman ps --format '{{.Names}}' --filter status=running); do
    [[ $name == *-tolvane ]] && logged "$name" "${line}hosted.example 200" && serving=$name
  done
  check "a replica's container logged the 200 (${serving:-none})" [ -n "$serving" ]
  if [[ -n $serving ]]; then
    check "the pod serves the templates from the ConfigMap" served hosted.example '<domain>hosted.example</domain>'
    check "404 for another domain from the pod" statusIs elsewhere.example 404
    check "404 line in the pod's log" within 3 logged "$serving" "${line}elsewhere.example 404 Not a"
    check "the pod's container runs as uid 65532" [ "$(statusField "$serving" Uid)" = 65532 ]
    check "with no capabilities" [ "$(statusField "$serving" CapEff)" = 0000000000000000 ]
    check "on a read-only root" [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$serving")" = true ]
  fi
  t0=$(now)
  check "podman kube down" down
  t1=$(now)
  echo "podman kube down: $(ms "$t0" "$t1") ms"
  podman volume rm -f tolvane-templates >/dev/null 2>&1 || true
  check "no pod left" [ -z "$(podman pod ps -q)" ]
  check "nothing listens after kube down" bash -c '! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null'

  summary
}

# wrk runs of config GETs, in turn against the container and against the binary of the same package
# run outside it, 3 pairs; medians, CPU per request and resident memory of the service's process.
benchmark() {
  local scratch=$1 image=$2
  local outside=$scratch/outside
  mkdir -p "$outside"
  dpkg-deb -x "$deb" "$outside"
  local url='http://127.0.0.1:8080/mail/config-v1.1.xml?emailaddress=jo%40hosted.example'
  local seconds=${BENCH_SECONDS:-10}
  cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }
  oneRun() {
    local pid=$1 before after rate requests
    before=$(cpuTicks "$pid")
    wrk -t2 -c32 -d"${seconds}s" "$url" >"$scratch/wrk.txt" 2>&1
    after=$(cpuTicks "$pid")
    rate=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$scratch/wrk.txt")
    requests=$(awk '/requests in/ {print $1}' "$scratch/wrk.txt")
    if grep -q 'Non-2xx' "$scratch/wrk.txt"; then rate=0; fi
    # Ticks are 1/100 s: microseconds of CPU per request.
    echo "$rate $(((after - before) * 10000 / requests)) $(rss "$pid")"
  }
  local inContainer=() outContainer=() i result
  for i in 1 2 3; do
    podman run -d --pull=never --name tolvane-bench "${hardened[@]}" -v "$scratch/resolv.plain:/etc/resolv.conf:ro" \
      "$image" >/dev/null
    waitListening
    result=$(oneRun "$(pidOf tolvane-bench)")
    inContainer+=("$result")
    echo "  run $i under podman:  req/s, us CPU/request, VmRSS KiB: $result"
    podman rm -f -t 0 tolvane-bench >/dev/null

    "$outside/usr/bin/tolvane" -template_dir "$outside/etc/tolvane/templates/" 2>"$scratch/outside.log" &
    hostPid=$!
    waitListening
    result=$(oneRun "$hostPid")
    outContainer+=("$result")
    echo "  run $i outside:       req/s, us CPU/request, VmRSS KiB: $result"
    kill -KILL "$hostPid"
    wait "$hostPid" 2>/dev/null || true
    hostPid=
  done
  median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
  local inRate outRate inCpu outCpu
  inRate=$(median "$(cut -d' ' -f1 <<<"${inContainer[0]}")" "$(cut -d' ' -f1 <<<"${inContainer[1]}")" "$(cut -d' ' -f1 <<<"${inContainer[2]}")")
  outRate=$(median "$(cut -d' ' -f1 <<<"${outContainer[0]}")" "$(cut -d' ' -f1 <<<"${outContainer[1]}")" "$(cut -d' ' -f1 <<<"${outContainer[2]}")")
  inCpu=$(median "$(cut -d' ' -f2 <<<"${inContainer[0]}")" "$(cut -d' ' -f2 <<<"${inContainer[1]}")" "$(cut -d' ' -f2 <<<"${inContainer[2]}")")
  outCpu=$(median "$(cut -d' ' -f2 <<<"${outContainer[0]}")" "$(cut -d' ' -f2 <<<"${outContainer[1]}")" "$(cut -d' ' -f2 <<<"${outContainer[2]}")")
  echo "config GET, wrk -t2 -c32, ${seconds} s, medians of 3: under podman $inRate req/s ($inCpu us CPU each)," \
    "outside $outRate req/s ($outCpu us CPU each), ratio $(awk -v a="$inRate" -v b="$outRate" 'BEGIN {printf "%.2f", a / b}')"
}

if [[ ${1:-} == --inside ]]; then
  deb=$5
  inside "$2" "$3" "$4"
  exit
fi

# ---------------------------------------------------------------------------------------------------
# Outside: tools, a podman of the check's own, the image, then the sandbox.
[[ $(id -u) == 0 ]] || {
  echo "FAIL: needs root (podman, namespaces)"
  exit 1
}
bench=0
deb=
while (($#)); do
  case $1 in
    --bench) bench=1; shift ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--bench] [--deb FILE]"; exit 2 ;;
  esac
done
extra=()
((bench)) && extra+=(wrk)
bash scripts/deps.sh podman buildah runc catatonit docker-registry "${extra[@]}"

scratch=$(mktemp -d /tmp/tolvane-container.XXXXXX)
unmountUnder() {
  local mounts
  # Deepest first, so nested mounts come off before their parents.
  mounts=$(awk -v d="$1/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r)
  for m in $mounts; do umount -l "$m" 2>/dev/null || true; done
}
cleanUp() {
  set +e
  podman pod rm -af -t 0 >/dev/null 2>&1
  podman rm -af -t 0 >/dev/null 2>&1
  podman volume rm -af >/dev/null 2>&1
  buildah rm --all >/dev/null 2>&1
  podman rmi -af >/dev/null 2>&1
  unmountUnder "$scratch"
  rm -rf --one-file-system "$scratch"
  true
}
trap cleanUp EXIT
trap 'exit 130' INT TERM HUP

# crun refuses this kernel's hybrid cgroup layout; runc takes it. No systemd runs here: cgroups by
# hand, events to a file, container output to a file podman logs reads.
cat >"$scratch/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]
log_driver = "k8s-file"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$scratch/libpod"
EOF
cat >"$scratch/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$scratch/storage"
runroot = "$scratch/run"
EOF
export CONTAINERS_CONF=$scratch/containers.conf CONTAINERS_STORAGE_CONF=$scratch/storage.conf

if [[ -z $deb ]]; then
  bash scripts/package.sh >"$scratch/package.log" 2>&1 || {
    tail -n 30 "$scratch/package.log"
    echo "FAIL: scripts/package.sh"
    exit 1
  }
  deb=$(ls -t build/release/tolvane_*_amd64.deb | head -n 1)
fi
bash scripts/image.sh --deb "$deb" >"$scratch/image.log" 2>&1 || {
  tail -n 30 "$scratch/image.log"
  echo "FAIL: scripts/image.sh"
  exit 1
}
sed -n '/^built /,$p' "$scratch/image.log"
image=$(sed -n 's/^built //p' "$scratch/image.log")
archiveSum=$(sha256sum "$(ls -t build/image/tolvane_*.oci.tar | head -n 1)" | cut -d' ' -f1)
# Reproducible: a second build of the same tree gives the same image, digest and archive.
bash scripts/image.sh --deb "$deb" >"$scratch/image2.log" 2>&1 || {
  tail -n 30 "$scratch/image2.log"
  echo "FAIL: scripts/image.sh, second build"
  exit 1
}
for field in "image id" digest; do
  first=$(sed -n "s/^  $field *//p" "$scratch/image.log")
  second=$(sed -n "s/^  $field *//p" "$scratch/image2.log")
  if [[ $first == "$second" ]]; then
    echo "ok: a second build gives the same $field"
  else
    echo "FAIL: a second build gives another $field ($first, then $second)"
    exit 1
  fi
done
if [[ $archiveSum == $(sha256sum "$(ls -t build/image/tolvane_*.oci.tar | head -n 1)" | cut -d' ' -f1) ]]; then
  echo "ok: a second build writes the same archive"
else
  echo "FAIL: a second build writes another archive"
  exit 1
fi

# --- what travels: the archive as podman load reads it, the contents as a scanner reads them ------
# shellcheck source=packaging/check_lib.sh
source "$repo/packaging/check_lib.sh"
archive=$(ls -t build/image/tolvane_*.oci.tar | head -n 1)
digest=$(sed -n 's/^  digest *//p' "$scratch/image.log")
echo "$digest" >"$scratch/digest"
# From here on the image is the archive's, as loaded elsewhere.
podman rmi -f "$image" >/dev/null
podman load -q -i "$archive" >/dev/null
check "podman load shows the printed digest ($digest)" \
  [ "$(podman image inspect --format '{{.Digest}}' "$image")" = "$digest" ]
size=$(podman image inspect --format '{{.Size}}' "$image")
check "at most 12 MB ($size bytes)" [ "$size" -le 12000000 ]
label() { podman image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$image"; }
check "the source label is a URL ($(label source))" grep -Eq '^https?://' <<<"$(label source)"
for licence in LicenseRef-proprietary LGPL-2.1-or-later MIT Apache-2.0 \
  "GPL-3.0-or-later WITH GCC-exception-3.1"; do
  check "the licences label names $licence" grep -qF -- "$licence" <<<"$(label licenses)"
done
mnt=$(podman image mount "$image")
check "/etc/os-release names the distribution" grep -qx 'ID=debian' "$mnt/etc/os-release"
check "no libsystemd" [ -z "$(find "$mnt" -name 'libsystemd*')" ]
# dpkg reads the entries as its own status file; every library's package is there.
mkdir -p "$scratch/dpkg"
for entry in "$mnt"/var/lib/dpkg/status.d/*; do
  [[ $entry == *.md5sums ]] || { cat "$entry"; echo; }
done >"$scratch/dpkg/status"
installed=$(dpkg-query --admindir="$scratch/dpkg" -W -f '${Package} ${db:Status-Abbrev}\n')
for pkg in tolvane tzdata $(cut -d' ' -f2 build/image/libraries.txt | sort -u); do
  check "a dpkg entry for $pkg" grep -qx "$pkg ii " <<<"$installed"
  check "its md5sums hold" \
    bash -c 'cd "$1" && [ -s "$2" ] && md5sum --quiet -c "$2"' _ "$mnt" "$mnt/var/lib/dpkg/status.d/$pkg.md5sums"
done
check "the SBOM in the image is the one beside the archive" \
  cmp "$mnt/usr/share/doc/tolvane/tolvane.spdx.json" "${archive%.oci.tar}.spdx.json"
podman image unmount "$image" >/dev/null
((failed == 0)) || exit 1

tests/harness/sandbox --no-syslog -- bash "$repo/packaging/container_check.sh" --inside "$scratch" \
  "$bench" "$image" "$deb"
