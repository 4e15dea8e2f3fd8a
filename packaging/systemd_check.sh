#!/usr/bin/env bash
# Installs a built tolvane package on a minimal Debian 12 booted under systemd-nspawn and checks it
# as an operator would: enable --now serves and logs, a killed service comes back, a start that
# cannot bind ends `failed`, a drop-in changes the template directory, a reinstall keeps a local
# template edit, a key handed over by LoadCredential= signs the iOS profile, purge leaves nothing
# behind. Needs root; the Debian root is built once with
# debootstrap and cached under build/systemd-check/.
# usage: systemd_check.sh PACKAGE.deb
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
deb=$(realpath "$1")
[[ -f $deb ]] || {
  echo "usage: $0 PACKAGE.deb"
  exit 2
}
[[ $(id -u) == 0 ]] || {
  echo "FAIL: needs root (debootstrap, systemd-nspawn)"
  exit 1
}
bash scripts/deps.sh debootstrap systemd-container

cache=$repo/build/systemd-check
mkdir -p "$cache"
suite=bookworm
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What the check needs inside besides systemd: python3 for the DNS responder, curl for requests,
# and the package's own dependencies (read from the package, versions and alternatives dropped), so
# that dpkg -i needs no network.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u | paste -sd, -)
include=systemd,systemd-sysv,dbus,python3,curl,$depends
machine=tolvane-check-$$
scratch=$cache/run.$$
nspawnPid=
leaderPid=
debootstrapPid=

unmountUnder() {
  local dir=$1 mounts
  # Deepest first, so nested mounts come off before their parents.
  mounts=$(awk -v d="$dir/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r)
  for m in $mounts; do umount -l "$m" 2>/dev/null || true; done
}

cleanUp() {
  set +e
  if [[ -n $nspawnPid ]] && kill -0 "$nspawnPid" 2>/dev/null; then
    # SIGTERM asks the container's systemd to power off; a hung one is killed.
    kill -TERM "$nspawnPid"
    for _ in $(seq 100); do
      kill -0 "$nspawnPid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$nspawnPid" 2>/dev/null
    wait "$nspawnPid" 2>/dev/null
  fi
  # Ending the container's init ends everything in its PID namespace.
  [[ -n $leaderPid ]] && kill -KILL "$leaderPid" 2>/dev/null
  if [[ -n $debootstrapPid ]] && kill -0 "$debootstrapPid" 2>/dev/null; then
    kill -TERM -- "-$debootstrapPid"
    wait "$debootstrapPid" 2>/dev/null
  fi
  unmountUnder "$scratch"
  unmountUnder "$cache/$suite.new"
  rm -rf --one-file-system "$scratch" "$cache/$suite.new"
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null
  true
}
trap cleanUp EXIT
trap 'exit 130' INT TERM HUP
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR

# --- the cached Debian root ------------------------------------------------------------------------
if [[ ! -d $cache/$suite || ! -f $cache/$suite.stamp || $(cat "$cache/$suite.stamp") != "$include" ]]; then
  echo "building the $suite root with debootstrap (cached in $cache)"
  unmountUnder "$cache/$suite.new"
  rm -rf --one-file-system "${cache:?}/$suite" "$cache/$suite.stamp" "$cache/$suite.new"
  # In a session of its own, so that an interrupted run can end it with all its children.
  setsid debootstrap --variant=minbase --include="$include" "$suite" "$cache/$suite.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 &
  debootstrapPid=$!
  wait "$debootstrapPid" || {
    tail -n 20 "$cache/debootstrap.log"
    echo "FAIL: debootstrap"
    exit 1
  }
  debootstrapPid=
  rm -f "$cache/$suite.new"/var/cache/apt/archives/*.deb
  mv "$cache/$suite.new" "$cache/$suite"
  echo "$include" >"$cache/$suite.stamp"
fi

# --- a throw-away copy, prepared and booted --------------------------------------------------------
mkdir "$scratch"
root=$scratch/root
cp -a "$cache/$suite" "$root"
mkdir -p "$root/root/check"
cp "$deb" "$root/root/check/tolvane.deb"
cp tests/harness/stub_dns.py "$root/root/check/"

# The accepted suffix of this build: from the build tree beside the package, else the default.
suffix=.mx.quenmark.net.
cacheFile=$(dirname "$deb")/CMakeCache.txt
if [[ -f $cacheFile ]]; then
  suffix=$(sed -n 's/^TOLVANE_PROVIDER_MX_SUFFIX:STRING=//p' "$cacheFile")
fi
cat >"$root/root/check/dns.json" <<EOF
{"names": {"hosted.example.": {"MX": [[10, "in1${suffix}"]]},
           "elsewhere.example.": {"MX": [[10, "mx.elsewhere.example."]]}},
 "default": "NXDOMAIN"}
EOF
cat >"$root/etc/systemd/system/check-dns.service" <<'EOF'
[Unit]
Description=DNS responder for the package check
[Service]
ExecStart=/usr/bin/python3 /root/check/stub_dns.py serve --config /root/check/dns.json --listen 127.0.0.1
[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/check-dns.service "$root/etc/systemd/system/multi-user.target.wants/"
rm -f "$root/etc/resolv.conf"
echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"
echo "$machine" >"$root/etc/hostname"

# This host mounts cgroups in the hybrid layout, which nspawn would hand on; the container gets the
# unified hierarchy a booted Debian 12 has. --keep-unit: the host's init is not systemd, so there is
# no manager to register a scope with.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet -D "$root" -b --register=no --keep-unit \
  --private-network --resolv-conf=off --timezone=off --machine="$machine" --console=read-only \
  </dev/null >"$scratch/console" 2>&1 &
nspawnPid=$!

inside() {
  nsenter -t "$leaderPid" -m -u -i -n -p -C -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# The container's init is the only child of systemd-nspawn.
for _ in $(seq 150); do
  leaderPid=$(pgrep -P "$nspawnPid" | head -n 1) || true
  [[ -n $leaderPid ]] && inside test -S /run/systemd/private 2>/dev/null && break
  kill -0 "$nspawnPid" 2>/dev/null || break
  sleep 0.2
done
state=$(inside timeout 90 systemctl is-system-running --wait 2>&1) || true
if [[ $state != running && $state != degraded ]]; then
  tail -n 40 "$scratch/console"
  echo "FAIL: the container did not boot ($state)"
  exit 1
fi
echo "booted $(inside systemctl --version | head -n 1) in $machine"

# --- helpers -------------------------------------------------------------------------------------
# pass, flunk, check, within and summary.
# shellcheck source=packaging/check_lib.sh
source "$repo/packaging/check_lib.sh"
status() {
  inside curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/mail/config-v1.1.xml?emailaddress=jo%40$1"
}
body() { inside curl -s "http://127.0.0.1:8080/mail/config-v1.1.xml?emailaddress=jo%40$1"; }
statusIs() { [[ $(status "$1") == "$2" ]]; }
# A journal line of identity tolvane at priority $1 that contains $2.
logged() { inside journalctl -q -t tolvane "PRIORITY=$1" -o cat --no-pager | grep -qF -- "$2"; }
activeState() { inside systemctl show -p ActiveState --value tolvane.service; }
isActive() { [[ $(activeState) == active ]]; }
isFailed() { [[ $(activeState) == failed ]]; }
mainPid() { inside systemctl show -p MainPID --value tolvane.service; }
pidChangedFrom() {
  local now
  now=$(mainPid)
  [[ $now != 0 && $now != "$1" ]] && isActive
}
hasLine() { inside grep -qF -- "$2" "$1"; }
served() { body "$1" | grep -qF -- "$2"; }
notWanted() { ! inside systemctl show -p Wants --value multi-user.target | grep -q tolvane; }
portTaken() { inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null; }
softNoFile() { inside awk '/^Max open files/ {print $4}' "/proc/$(mainPid)/limits"; }

# --- install, enable, serve, log -----------------------------------------------------------------
check "dpkg -i installs the package" inside dpkg -i /root/check/tolvane.deb
check "enable --now" inside systemctl enable --now tolvane.service
check "active after enable --now" within 10 isActive
# Type=notify: active only once READY=1 came, by the program's own datagram; none was lost.
check "no notice to systemd failed" \
  inside sh -c '! journalctl -q -u tolvane.service -o cat --no-pager | grep -F " notify /"'
check "enabled" [ "$(inside systemctl is-enabled tolvane.service)" = enabled ]
check "tolvane-check passes the installed templates" inside tolvane-check -q
check "200 for a domain whose MX is the provider's" within 5 statusIs hosted.example 200
check "404 for another domain" statusIs elsewhere.example 404
template='/mail/config-v1.1.xml?emailaddress=jo%40'
check "200 logged at priority 6" within 5 logged 6 "${template}hosted.example 200 :-) /etc/tolvane/templates/"
check "404 logged at priority 3" within 5 logged 3 "${template}elsewhere.example 404 "
score=$(inside systemd-analyze security tolvane.service 2>/dev/null | sed -n 's/.*exposure level for tolvane.service: \([0-9.]*\).*/\1/p')
echo "exposure level: $score"
check "exposure level at most 1.2" awk -v s="$score" 'BEGIN {exit !(s != "" && s <= 1.2)}'
check "/usr/share/tolvane/templates/ shows the configuration files" \
  inside cmp /usr/share/tolvane/templates/config-v1.1.xml.template /etc/tolvane/templates/config-v1.1.xml.template

# --- a killed service comes back -----------------------------------------------------------------
pid=$(mainPid)
inside sh -c "kill -9 $pid"
check "restarted after kill -9" within 10 pidChangedFrom "$pid"
check "serves again after the restart" within 5 statusIs hosted.example 200

# --- a start that cannot bind fails, and ends failed -----------------------------------------------
inside systemctl stop tolvane.service
# Earlier starts count towards the start limit too: begin with a clean count.
inside systemctl reset-failed tolvane.service
inside systemd-run --quiet --unit=check-porthog /usr/bin/python3 -c '
import socket, time
s = socket.create_server(("", 8080), family=socket.AF_INET6, dualstack_ipv6=True)
time.sleep(600)'
check "port 8080 taken by another program" within 5 portTaken
if inside systemctl start tolvane.service 2>/dev/null; then
  flunk "systemctl start fails while port 8080 is taken"
else
  pass "systemctl start fails while port 8080 is taken"
fi
started=$SECONDS
check "the unit ends failed after its restarts" within 40 isFailed
echo "failed after $((SECONDS - started)) s"
sleep 3
check "and stays failed (no restart pending)" isFailed
check "the start limit stopped the restarts" \
  within 5 inside sh -c 'journalctl -q -u tolvane.service -o cat --no-pager | grep -qF "Start request repeated too quickly"'
check "bind failure logged by the unit" \
  within 5 inside sh -c 'journalctl -q -u tolvane.service -o cat --no-pager | grep -qF "bind: address already in use"'
inside systemctl stop check-porthog.service
inside systemctl reset-failed tolvane.service
check "starts again once the port is free" inside systemctl start tolvane.service

# --- a drop-in changes the template directory (and lowers the soft open-file limit) -------------------
inside cp -r /etc/tolvane/templates /srv/alt
inside sed -i 's|<clientConfig|<!-- from the drop-in --><clientConfig|' /srv/alt/config-v1.1.xml.template
inside mkdir -p /etc/systemd/system/tolvane.service.d
inside sh -c 'printf "%s\n" "[Service]" "ExecStart=" \
  "ExecStart=/usr/bin/tolvane -template_dir /srv/alt/" "LimitNOFILE=1024:4096" \
  >/etc/systemd/system/tolvane.service.d/override.conf'
inside systemctl daemon-reload
inside systemctl restart tolvane.service
check "active with the drop-in" within 10 isActive
check "the drop-in's template is served" within 5 served hosted.example '<!-- from the drop-in -->' 
check "200 logged with the drop-in's directory" within 5 logged 6 "hosted.example 200 :-) /srv/alt/"
soft=$(softNoFile)
check "the program raises its soft open-file limit to 4096 despite the system-call filter ($soft)" \
  [ "$soft" = 4096 ]
inside rm -rf /etc/systemd/system/tolvane.service.d /srv/alt
inside systemctl daemon-reload
inside systemctl restart tolvane.service

# --- a root-only signing key through LoadCredential= ------------------------------------------------
# The pair is made here (the container has no openssl) and checked here; inside, the key file is
# root's alone, so only the credential copy lets the dynamic user read it.
sign=$root/root/check/sign
mkdir -p "$sign"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$sign/ca.key" \
  -out "$sign/ca.pem" -subj /CN=check-ca -days 30 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$sign/leaf.key" \
  -out "$sign/leaf.csr" -subj /CN=check-profiles 2>/dev/null
openssl x509 -req -in "$sign/leaf.csr" -CA "$sign/ca.pem" -CAkey "$sign/ca.key" -CAcreateserial \
  -days 30 -out "$sign/leaf.pem" 2>/dev/null
inside install -d -m 0755 /etc/ssl/profile-signing
inside sh -c 'cat /root/check/sign/leaf.pem /root/check/sign/ca.pem >/etc/ssl/profile-signing/fullchain.pem'
inside install -m 0600 /root/check/sign/leaf.key /etc/ssl/profile-signing/privkey.pem
inside chmod 0644 /etc/ssl/profile-signing/fullchain.pem
profile='http://127.0.0.1:8080/email.mobileconfig?email=jo%40hosted.example'
inside curl -s -o /root/check/unsigned.mobileconfig "$profile"
inside mkdir -p /etc/systemd/system/tolvane.service.d
inside sh -c 'printf "%s\n" "[Service]" \
  "LoadCredential=sign-cert.pem:/etc/ssl/profile-signing/fullchain.pem" \
  "LoadCredential=sign-key.pem:/etc/ssl/profile-signing/privkey.pem" "ExecStart=" \
  "ExecStart=/usr/bin/tolvane -template_dir /etc/tolvane/templates/ -sign_cert %d/sign-cert.pem -sign_key %d/sign-key.pem" \
  >/etc/systemd/system/tolvane.service.d/signing.conf'
inside systemctl daemon-reload
inside systemctl restart tolvane.service
check "active with the signing drop-in" within 10 isActive
signedServed() {
  [[ $(inside curl -s -o /root/check/signed.der -w '%{http_code} %{content_type}' "$profile") == \
    "200 application/x-apple-aspen-config" ]]
}
check "signed profile: 200 application/x-apple-aspen-config" within 5 signedServed
check "the signed profile verifies against the test CA" \
  openssl cms -verify -inform DER -CAfile "$sign/ca.pem" -in "$root/root/check/signed.der" \
  -out "$scratch/signed.content"
check "its content is the unsigned profile byte for byte" \
  cmp "$scratch/signed.content" "$root/root/check/unsigned.mobileconfig"
inside rm -rf /etc/systemd/system/tolvane.service.d /etc/ssl/profile-signing
inside systemctl daemon-reload
inside systemctl restart tolvane.service

# --- a reinstall keeps a local template edit -----------------------------------------------------
conf=/etc/tolvane/templates/config-v1.1.xml.template
inside sed -i 's|<clientConfig|<!-- local edit --><clientConfig|' "$conf"
check "dpkg -i again (no prompt)" inside timeout 60 dpkg -i /root/check/tolvane.deb
check "the local edit survives the reinstall" hasLine "$conf" '<!-- local edit -->'
check "active after the reinstall" within 10 isActive
check "the edited template is served" within 5 served hosted.example '<!-- local edit -->' 

# --- purge leaves nothing --------------------------------------------------------------------------
check "dpkg --purge" inside dpkg --purge tolvane
left=$(inside find / /run -xdev \( -path /root/check -o -path /proc \) -prune -o -name '*tolvane*' -print)
check "no file or link left${left:+: $left}" [ -z "$left" ]
check "no unit loaded" [ -z "$(inside systemctl list-units --all --no-legend 'tolvane*')" ]
check "multi-user.target wants no tolvane" notWanted
check "nothing listens on 8080" statusIs hosted.example 000

summary || exit 1
