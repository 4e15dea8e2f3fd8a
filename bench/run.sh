#!/usr/bin/env bash
# Load benchmark: the release build of tolvane in a private network+mount+pid namespace (its own NSD
# for the benchmark domain, a cheap syslog sink, the repo's templates), side by side with the floor
# program (bench/floor: the design's per-request I/O and nothing else, the limit) and nginx serving
# the same configuration document as a static file; all load stays on that namespace's loopback. Prints medians of several wrk runs, resident memory figures and a table, then the
# figures of bench/stalled_log.sh (a log daemon that stops reading).
#
#   sudo bench/run.sh            # full run (about 10 minutes)
#   sudo bench/run.sh --quick    # short runs, to check that everything works
#   sudo bench/run.sh --calls    # only the system-call count per request (about a minute)
#   sudo bench/run.sh --profile  # only where the CPU goes under load, the service and the floor (perf)
#   sudo bench/run.sh --ab OTHER # this build against another binary, turn about (config GET)
#   sudo bench/run.sh --instructions  # user-space instructions per request (callgrind, minutes)
#   sudo bench/run.sh --sign     # iOS profile GETs unsigned, signed with EC P-256 and RSA-2048
#
# Options:
#   --quick        3 s runs, one of each, soak to 10^5 requests
#   --duration S   seconds per wrk run (default 10)
#   --runs N       runs per figure, the median is printed (default 3)
#   --calls        only count the service's system calls per request, nothing else
#   --profile      only sample the service, then the floor program, with perf during one config
#                  GET run at 32 conns each
#   --ab OTHER     only config GET at 32 conns, this build (A) and the binary OTHER (B) in turn,
#                  --runs pairs of --duration s: CPU per request (user + system) and req/s of
#                  each, medians; OTHER "floor" is the floor program
#   --hanging      with --ab: 1,000 requests wait on a silent name server during every run
#   --instructions only count the service's instructions per config GET and per Autodiscover
#                  POST under valgrind's callgrind (5,000 requests each on 8 keep-alive conns,
#                  after 200 to warm up; steady state, start-up apart;
#                  repeatable, unlike times)
#   --sign         only iOS profile GETs at 32 conns: unsigned, signed with an EC P-256 key and
#                  with an RSA-2048 key, in turn, --runs rounds of --duration s: req/s and CPU
#                  per request of each, medians
#   --no-build     use the binary that is there (TOLVANE_BIN, default build/bench-release)
#   -h, --help     this text
# Raw wrk outputs and the final table are kept in build/bench-results/<time>/.
set -euo pipefail

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$bench/.." && pwd)"
# shellcheck source=scripts/wait_for_port.sh
source "$repo/scripts/wait_for_port.sh"

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
die() {
  echo "run.sh: $*" >&2
  exit 1
}

# ---- outside: packages, release build, then the sandbox ---------------------------------------------
outside() {
  # mode: full, calls, profile, ab, instructions or sign
  local build=1 duration=10 runs=3 quick=0 mode=full other="" hanging=0
  while (($#)); do
    case "$1" in
      --quick) quick=1; duration=3; runs=1 ;;
      --calls) mode=calls ;;
      --profile) mode=profile ;;
      --ab)
        mode=ab other="${2:?--ab needs a binary or floor}"
        [[ $other == floor ]] || other="$(realpath "$other")"
        shift ;;
      --instructions) mode=instructions ;;
      --sign) mode=sign ;;
      --hanging) hanging=1 ;;
      --duration) duration="${2:?--duration needs seconds}"; shift ;;
      --runs) runs="${2:?--runs needs a count}"; shift ;;
      --no-build) build=0 ;;
      -h | --help) usage; exit 0 ;;
      *) die "unknown option $1 (see --help)" ;;
    esac
    shift
  done
  [[ $(id -u) -eq 0 ]] || die "run as root (sudo bench/run.sh)"
  cd "$repo"
  # iptables: the filter that silences the name server for the hanging domain only.
  # strace: the system-call count per request.
  # linux-perf, valgrind: where the CPU goes (--profile, --instructions).
  bash scripts/deps.sh wrk nginx-light libbenchmark-dev iptables curl strace linux-perf valgrind
  local bin="${TOLVANE_BIN:-$repo/build/bench-release/service/tolvane}"
  if ((build)); then
    # The release preset's flags in a folder of its own, so that other builds are left alone.
    cmake --preset release -B build/bench-release -DTOLVANE_BUILD_TESTS=OFF >/dev/null
    cmake --build build/bench-release --target tolvane -j2
  fi
  mkdir -p build/bench-release
  gcc -O2 -std=c11 -D_GNU_SOURCE -o build/bench-release/syslog_sink "$bench/syslog_sink.c"
  gcc -O2 -std=c11 -D_GNU_SOURCE -pthread -o build/bench-release/floor "$bench/floor/floor.c"
  [[ -x $bin ]] || die "no binary at $bin"
  local out
  out="$repo/build/bench-results/$(date -u +%Y%m%dT%H%M%SZ)"
  mkdir -p "$out"
  {
    echo "date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)," \
      "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), kernel $(uname -r)"
    echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) before the run"
    echo "tools:   $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | cut -d' ' -f3)," \
      "$(nsd -v 2>&1 | head -1)"
    echo "binary:  $bin"
  } | tee "$out/machine.txt"
  # The glibc defaults (5 s, 2 tries): a hanging lookup then stays in flight for 10 s.
  "$repo/tests/harness/sandbox" --no-syslog --options "timeout:5 attempts:2" -- \
    "${BASH_SOURCE[0]}" --inside "$bin" "$out" "$duration" "$runs" "$quick" "$mode" "$other" "$hanging"
  if [[ $mode == full ]]; then
    echo
    # A sandbox of its own: its /dev/log never reads.
    bash "$bench/stalled_log.sh" "$bin" | tee "$out/stalled-log.txt"
  fi
}

# ---- inside: measuring helpers ----------------------------------------------------------------------
config_path='/config-v1.1.xml?emailaddress=alice%40bench.example'
ios_path='/email.mobileconfig?email=alice%40bench.example'
autodiscover_path='/autodiscover/autodiscover.xml'
hang_path='/config-v1.1.xml?emailaddress=alice%40hang.example'

# Resident memory of a process in KiB.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Runs wrk once (output kept as $out/<name>.txt); prints "req/s p50-ms p99-ms requests bad".
# bad counts non-2xx/3xx replies, socket errors and time-outs: a run with bad > 0 is reported.
wrk_once() {
  local name="$1"
  shift
  wrk --latency "$@" >"$out/$name.txt" 2>&1 || true
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v
    }
    /^ +50%/ {p50 = ms($2)}
    /^ +99%/ {p99 = ms($2)}
    / requests in / {n = $1}
    /Non-2xx or 3xx responses:/ {bad += $NF}
    /Socket errors:/ {gsub(",", ""); bad += $4 + $6 + $8 + $10}
    /^Requests\/sec:/ {rps = $2}
    END {printf "%.0f %.3f %.3f %d %d\n", rps, p50, p99, n, bad}
  ' "$out/$name.txt"
}

# Keeps the figures of one measured series: series <key> <label>, then add <key> <wrk_once output>.
declare -A RPS P50 P99 BAD LABEL
declare -a ORDER
series() { LABEL[$1]="$2"; ORDER+=("$1"); RPS[$1]=""; P50[$1]=""; P99[$1]=""; BAD[$1]=0; }
add() {
  local key="$1" rps p50 p99 n bad
  read -r rps p50 p99 n bad <<<"$2"
  RPS[$key]+=" $rps"
  P50[$key]+=" $p50"
  P99[$key]+=" $p99"
  BAD[$key]=$((BAD[$key] + bad))
  printf '  %-44s %9s req/s  p50 %7s ms  p99 %7s ms  (%s requests, %s bad)\n' \
    "${LABEL[$key]}" "$rps" "$p50" "$p99" "$n" "$bad"
}
# shellcheck disable=SC2086  # the kept figures are space-separated lists
med() {
  local -n table="$1"
  median ${table[$2]}
}

# User and system CPU time used so far by one process, in clock ticks: "user system".
ticks_apart() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12, $13}'
}
# CPU time (user + system) used so far by the processes given, in clock ticks.
ticks() {
  local p
  # The name in parentheses may hold spaces ("nsd: server 1"): count fields after it.
  for p in "$@"; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    sed 's/.*) //' | awk '{n += $12 + $13} END {print n + 0}'
}

# Adds up CPU time per served request: cpu_count <wrk_once output> then triples of
# <name> <ticks after> <ticks before>; cpu_per_request prints the sums as microseconds.
declare -A CPU_TICKS CPU_REQUESTS
cpu_count() {
  local n
  read -r _ _ _ n _ <<<"$1"
  shift
  while (($#)); do
    CPU_TICKS[$1]=$((${CPU_TICKS[$1]:-0} + $2 - $3))
    CPU_REQUESTS[$1]=$((${CPU_REQUESTS[$1]:-0} + n))
    shift 3
  done
}
cpu_per_request() {
  local hz
  hz="$(getconf CLK_TCK)"
  awk -v t="${CPU_TICKS[$1]:-0}" -v n="${CPU_REQUESTS[$1]:-1}" -v hz="$hz" \
    'BEGIN {printf "%.1f", t * 1e6 / hz / (n ? n : 1)}'
}

# Counts the service's system calls over exactly <requests> requests on 8 keep-alive connections:
# count_calls <key> <requests> <conns.py load options...>. strace -f -c is attached to every thread
# for that load alone (it slows the service down, so no other figure is taken meanwhile). Keeps
# CALLS[key] (calls per request) and CALL_LIST[key] ("name calls errors" lines, per request).
declare -A CALLS CALL_LIST
count_calls() {
  local key="$1" requests="$2" tracer tries=0 load
  shift 2
  strace -f -c -q -U calls,errors,name -S calls -o "$out/calls-$key.txt" -p "$pid" 2>>"$out/strace.err" &
  tracer=$!
  # Attached once no thread of the service is without a tracer.
  until awk '/^TracerPid:/ && $2 == 0 {free = 1} END {exit free}' /proc/"$pid"/task/*/status; do
    ((++tries < 200)) || die "strace did not attach: $(cat "$out/strace.err")"
    sleep 0.05
  done
  load="$(python3 "$bench/conns.py" load "$requests" --conns 8 "$@")" || die "counting load failed: $load"
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  local replies bad
  read -r _ replies _ bad <<<"$load"
  ((bad == 0 && replies == requests)) || die "counting load: $load"
  CALL_LIST[$key]="$(awk -v n="$requests" '
    $1 ~ /^[0-9]+$/ && $NF != "total" {
      printf "%s %.2f %.2f\n", $NF, $1 / n, (NF == 3 ? $2 : 0) / n
    }' "$out/calls-$key.txt")"
  CALLS[$key]="$(awk -v n="$requests" '$NF == "total" {printf "%.1f", $1 / n}' "$out/calls-$key.txt")"
}

# Prints the per-call breakdown of several counts side by side: call_table <key>...
call_table() {
  local key lists=() totals=""
  for key in "$@"; do
    printf '%s\n' "${CALL_LIST[$key]}" >"$out/calls-$key.list"
    lists+=("$out/calls-$key.list")
    totals+=" ${CALLS[$key]}"
  done
  awk -v keys="$*" -v totals="$totals" '
    FNR == 1 {k++}
    NF {c[k, $1] = $2 ($3 > 0 ? " (" $3 " err)" : ""); if (!($1 in seen)) {seen[$1] = 1; names[++n] = $1}}
    END {
      split(keys, key, " ")
      split(totals, total, " ")
      printf "  %-20s", "calls per request"
      for (j = 1; j <= k; j++) printf " %16s", key[j]
      print ""
      for (i = 1; i <= n; i++) {
        printf "  %-20s", names[i]
        for (j = 1; j <= k; j++) printf " %16s", ((j, names[i]) in c) ? c[j, names[i]] : "-"
        print ""
      }
      printf "  %-20s", "total"
      for (j = 1; j <= k; j++) printf " %16s", total[j]
      print ""
    }' "${lists[@]}"
}

# Options added to the service's command line (--sign sets the signing pair).
service_args=()

start_service() {
  "$bin" -template_dir "$repo/templates" "${service_args[@]}" 2>>"$out/tolvane.err" &
  pid=$!
  waitForPort 8080 "$pid" || die "tolvane did not start: $(cat "$out/tolvane.err")"
}

stop_service() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# Checks that a request is answered with status 200; the body goes to $2 when given.
expect_200() {
  local url="$1" body="${2:-/dev/null}"
  shift 2 || shift
  local code
  code="$(curl -sS -o "$body" -w '%{http_code}' --max-time 10 "$@" "$url")"
  [[ $code == 200 ]] || die "$url answered $code, not 200"
}

# Seconds for one new connection's request, as curl measures it, in ms.
probe_ms() {
  curl -sS -o /dev/null -w '%{time_total}' --max-time 30 "http://127.0.0.1:8080$config_path" |
    awk '{printf "%.2f", $1 * 1000}'
}

# NSD on 127.0.0.1:53 for the benchmark domain. Response rate limiting is off: its default (200
# answers a second to one /24) would drop most of the service's lookups and time them out.
start_nsd() {
  local dir="$scratch/nsd"
  mkdir -p "$dir"
  cp "$bench/bench.example.zone" "$dir/"
  cat >"$dir/nsd.conf" <<CONF
server:
    ip-address: 127.0.0.1
    port: 53
    username: ""
    chroot: ""
    zonesdir: "$dir"
    database: ""
    zonelistfile: "$dir/zone.list"
    xfrdfile: "$dir/xfrd.state"
    xfrdir: "$dir"
    pidfile: "$dir/nsd.pid"
    logfile: "$dir/nsd.log"
    server-count: 1
    verbosity: 1
    hide-version: yes
    rrl-ratelimit: 0
    rrl-whitelist-ratelimit: 0
remote-control:
    control-enable: no
zone:
    name: "bench.example"
    zonefile: "$dir/bench.example.zone"
CONF
  nsd -d -c "$dir/nsd.conf" >>"$out/nsd.out" 2>&1 &
  local tries=0
  until python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import stub_dns
r = stub_dns.query("bench.example", "MX", ("127.0.0.1", 53), 0.2)
sys.exit(0 if r and r["aa"] and r["answers"] else 1)' "$TOLVANE_HARNESS"; do
    ((++tries < 100)) || die "NSD did not answer: $(cat "$out/nsd.out" "$dir/nsd.log" 2>/dev/null)"
    sleep 0.1
  done
}

start_nginx() {
  local dir="$scratch/nginx"
  mkdir -p "$dir/root" "$dir/tmp"
  cp "$scratch/config.xml" "$dir/root/config-v1.1.xml"
  # keepalive_requests raised so that nginx, like tolvane, never closes a busy keep-alive connection.
  cat >"$dir/nginx.conf" <<EOF
user root;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:8081;
    root $dir/root;
  }
}
EOF
  nginx -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$out/nginx.err" &
  waitForPort 8081 || die "nginx did not start: $(cat "$dir/error.log" "$out/nginx.err" 2>/dev/null)"
}

# The floor program (bench/floor) on port 8082: the same NSD, template file and log sink as tolvane,
# replying with the bytes of tolvane's own config reply (captured here, so the sizes match).
start_floor() {
  python3 - "$config_path" "$scratch/floor-reply.bin" <<'PY' || die "could not capture tolvane's reply"
import socket, sys
s = socket.create_connection(("127.0.0.1", 8080))
s.sendall(b"GET " + sys.argv[1].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
s.settimeout(0.5)
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
if not data.startswith(b"HTTP/1.1 200 "):
    sys.exit(1)
open(sys.argv[2], "wb").write(data)
PY
  "$repo/build/bench-release/floor" --port 8082 --reply "$scratch/floor-reply.bin" \
    --template "$repo/templates/config-v1.1.xml.template" --name bench.example --log /dev/log \
    2>>"$out/floor.err" &
  floor_pid=$!
  waitForPort 8082 "$floor_pid" || die "the floor program did not start: $(cat "$out/floor.err")"
  expect_200 "http://127.0.0.1:8082$config_path" "$scratch/floor-reply-body.xml"
  cmp -s "$scratch/config.xml" "$scratch/floor-reply-body.xml" ||
    die "the floor program's reply differs from tolvane's"
  echo "  floor program: pid $floor_pid, reply of $(stat -c %s "$scratch/floor-reply.bin") bytes"
}

# Samples the service's threads with perf while wrk runs config GETs at 32 connections, then the
# floor program's the same way; prints for each the split by module and the hottest functions,
# then both side by side in microseconds per request by the system call or module each sample
# fell in (reports in $out/profile-tolvane.txt, profile-floor.txt and profile-by-call.txt).
profile_service() {
  local seconds="$1" side port target wrk_pid requests
  declare -A per_request
  echo
  echo "== where the CPU goes (perf, config GET at 32 conns, ${seconds} s each)"
  start_floor
  for side in tolvane floor; do
    if [[ $side == tolvane ]]; then port=8080 target="$pid"; else port=8082 target="$floor_pid"; fi
    wrk -t2 -c32 -d"$((seconds + 2))s" "http://127.0.0.1:$port$config_path" \
      >"$out/profile-wrk-$side.txt" 2>&1 &
    wrk_pid=$!
    sleep 1
    local before_ticks
    before_ticks="$(ticks "$target")"
    perf record -q -F 1999 -g -o "$out/perf-$side.data" -p "$target" -- sleep "$seconds" 2>>"$out/perf.err"
    per_request[$side]="$(($(ticks "$target") - before_ticks))"
    wait "$wrk_pid" || true
    requests="$(awk '/requests in/ {print $1}' "$out/profile-wrk-$side.txt")"
    # CPU us per request while sampled: its ticks over wrk's rate times the sampled seconds.
    per_request[$side]="$(awk -v t="${per_request[$side]}" -v r="$requests" -v d="$((seconds + 2))" \
      -v s="$seconds" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz * 1e6 / (r * s / d)}')"
    echo "-- $side: ${per_request[$side]} us of CPU per request while sampled"
    perf report -i "$out/perf-$side.data" --no-children --sort dso --stdio 2>/dev/null |
      grep -v '^#' | grep -v '^$' | grep '%' | head -8
    perf report -i "$out/perf-$side.data" --no-children --sort sym -g none --stdio 2>/dev/null |
      grep -v '^#' | grep -v '^$' >"$out/profile-$side.txt"
    head -25 "$out/profile-$side.txt"
  done
  # Each sample goes to the system call it fell in (from its callchain), or to user space
  # by module, or to the kernel outside system calls. Leaf functions would mislead on a VM that
  # defers the sampling interrupt until interrupts are enabled again: most kernel samples then
  # land on the function that enables them.
  echo "-- us per request by where the sample fell (tolvane | floor | difference)"
  for side in tolvane floor; do
    perf script -i "$out/perf-$side.data" -F ip,sym,dso 2>/dev/null | awk -v us="${per_request[$side]}" -v side="$side" '
      function flush() {
        if (!frames) return
        samples++
        where[key == "" ? (kernel ? "kernel, outside system calls" : "user: " user) : key]++
        frames = 0; key = ""; kernel = 0; user = ""; below = ""
      }
      /^$/ { flush(); next }
      {
        frames++
        dso = $NF; gsub(/[()]/, "", dso); sub(/.*\//, "", dso)
        if (frames == 1) { if (dso == "[kernel.kallsyms]") kernel = 1; else user = dso }
        # The frame under the system-call entry names the call (__x64_sys_sendto, __sys_sendmsg).
        if (key == "" && $2 == "do_syscall_64" && below != "") {
          key = below; sub(/^_+/, "", key); sub(/^(x64_sys_|do_sys_|ksys_|sys_)/, "", key)
          if (key ~ /pvm_irq|exit_to_user_mode|^call$/) key = "system-call entry and exit, all calls"
          # tolvane sends its reply and query with sendmsg, the floor all three with send.
          else if (key ~ /^send(to|msg)$/) key = "system calls sendto, sendmsg"
          else key = "system call " key
        }
        below = $2
      }
      END { flush(); for (w in where) printf "%s\t%s\t%.2f\n", side, w, where[w] / samples * us }'
  done | awk -F '\t' '
    { us[$2, $1] = $3; names[$2] = 1 }
    END { for (n in names) printf "%8.2f %8.2f %8.2f  %s\n", us[n, "tolvane"], us[n, "floor"], us[n, "tolvane"] - us[n, "floor"], n }' |
    sort -k3,3gr | tee "$out/profile-by-call.txt"
  echo "raw outputs: $out (perf report -i $out/perf-tolvane.data, perf-floor.data)"
}

# Config GETs at 32 connections from this build (A) and another binary (B), one run of each in
# turn so that both see the same background load; prints each run and the medians.
compare_binaries() {
  local other="$1" seconds="$2" runs="$3" hanging="$4" i side fig before bin_a="$bin" line
  local -a cpu_a cpu_b rps_a rps_b
  echo
  echo "== A: $bin_a"
  echo "   B: $( [[ $other == floor ]] && echo "the floor program" || echo "$other")"
  echo "   config GET at 32 conns, ${runs} x ${seconds} s each, in turn" \
    "$( ((hanging)) && echo "while 1,000 requests wait on a silent name server")"
  # The floor answers with the reply it captured from the running service, then runs throughout.
  [[ $other != floor ]] || start_floor >/dev/null
  stop_service
  local service_pid=""
  for ((i = 1; i <= runs; i++)); do
    for side in A B; do
      local port=8080
      if [[ $side == B && $other == floor ]]; then
        service_pid="$pid" pid="$floor_pid" port=8082
      else
        if [[ $side == A ]]; then bin="$bin_a"; else bin="$other"; fi
        start_service
        expect_200 "http://127.0.0.1:8080$config_path"
      fi
      if ((hanging)); then
        coproc HANG { exec python3 "$bench/conns.py" hang 1000 --port "$port" --path "$hang_path"; }
        read -r -t 60 line <&"${HANG[0]}" || die "the hanging client did not get ready"
        sleep 1
      fi
      # System calls and context switches on the kernel's tracepoints, which hardly slow it down.
      perf stat -x, -e raw_syscalls:sys_enter,sched:sched_switch -p "$pid" \
        -o "$out/ab-$side-$i.perf.csv" 2>>"$out/perf.err" &
      local stat_pid=$!
      before="$(ticks_apart "$pid")"
      fig="$(wrk_once "ab-$side-$i" -t2 -c32 -d"${seconds}s" "http://127.0.0.1:$port$config_path")"
      kill -INT "$stat_pid" 2>/dev/null || true
      wait "$stat_pid" 2>/dev/null || true
      if ((hanging)); then
        echo >&"${HANG[1]}"
        read -r -t 10 line <&"${HANG[0]}" || true
        wait "$HANG_PID" 2>/dev/null || true
      fi
      local rps n bad cpu user system
      read -r rps _ _ n bad <<<"$fig"
      read -r cpu user system < <(awk -v a="$(ticks_apart "$pid")" -v b="$before" -v n="$n" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {
          split(a, x, " "); split(b, y, " "); f = 1e6 / hz / (n ? n : 1)
          printf "%.1f %.1f %.1f\n", (x[1] + x[2] - y[1] - y[2]) * f, (x[1] - y[1]) * f, (x[2] - y[2]) * f
        }')
      if [[ -n $service_pid ]]; then pid="$service_pid" service_pid=""; else stop_service; fi
      ((bad == 0)) || die "$side run $i: $bad bad replies"
      local calls switches
      read -r calls switches < <(awk -F, -v n="$n" '
        $3 == "raw_syscalls:sys_enter" {c = $1} $3 == "sched:sched_switch" {w = $1}
        END {printf "%.2f %.2f\n", c / (n ? n : 1), w / (n ? n : 1)}' "$out/ab-$side-$i.perf.csv")
      printf '  %s run %d: %7s req/s  %6s us CPU per request (user %s, system %s);' \
        "$side" "$i" "$rps" "$cpu" "$user" "$system"
      printf ' per request %s system calls, %s context switches\n' "$calls" "$switches"
      if [[ $side == A ]]; then cpu_a+=("$cpu"); rps_a+=("$rps"); else cpu_b+=("$cpu"); rps_b+=("$rps"); fi
    done
  done
  bin="$bin_a"
  local ca cb
  ca="$(median "${cpu_a[@]}")" cb="$(median "${cpu_b[@]}")"
  printf '  median A: %s req/s, %s us per request; B: %s req/s, %s us per request (A/B CPU %s)\n' \
    "$(median "${rps_a[@]}")" "$ca" "$(median "${rps_b[@]}")" "$cb" \
    "$(awk -v a="$ca" -v b="$cb" 'BEGIN {printf "%.3f", a / b}')"
  echo "raw outputs: $out"
}

# A test CA and a leaf certificate with its key of the given kind (ec or rsa), as the service reads
# them: $scratch/sign/<kind>.pem (leaf, then CA) and $scratch/sign/<kind>.key.
make_signing_pair() {
  local kind="$1" dir="$scratch/sign" spec
  mkdir -p "$dir"
  if [[ $kind == ec ]]; then spec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); else spec=(-newkey rsa:2048); fi
  [[ -f $dir/ca.pem ]] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj /CN=bench-ca -days 30 2>>"$out/openssl.err"
  openssl req "${spec[@]}" -nodes -keyout "$dir/$kind.key" -out "$dir/$kind.csr" \
    -subj "/CN=bench-$kind" 2>>"$out/openssl.err"
  openssl x509 -req -in "$dir/$kind.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 30 -out "$dir/$kind.leaf" 2>>"$out/openssl.err"
  cat "$dir/$kind.leaf" "$dir/ca.pem" >"$dir/$kind.pem"
}

# iOS profile GETs at 32 connections, unsigned and signed with each key kind, one run of each in
# turn so that all see the same background load; prints each run and the medians.
compare_signing() {
  local seconds="$1" runs="$2" i kind fig before rps n bad cpu
  local -A cpus rpss
  make_signing_pair ec
  make_signing_pair rsa
  echo
  echo "== iOS profile GET at 32 conns, unsigned and signed, ${runs} x ${seconds} s each, in turn"
  stop_service
  for ((i = 1; i <= runs; i++)); do
    for kind in unsigned ec rsa; do
      service_args=()
      [[ $kind == unsigned ]] || service_args=(-sign_cert "$scratch/sign/$kind.pem" -sign_key "$scratch/sign/$kind.key")
      start_service
      expect_200 "http://127.0.0.1:8080$ios_path" "$scratch/profile-$kind"
      if [[ $kind != unsigned ]]; then
        openssl cms -verify -inform DER -CAfile "$scratch/sign/ca.pem" -in "$scratch/profile-$kind" \
          -out /dev/null 2>>"$out/openssl.err" || die "the $kind-signed profile does not verify"
      fi
      before="$(ticks "$pid")"
      fig="$(wrk_once "sign-$kind-$i" -t2 -c32 -d"${seconds}s" "http://127.0.0.1:8080$ios_path")"
      read -r rps _ _ n bad <<<"$fig"
      cpu="$(awk -v t="$(($(ticks "$pid") - before))" -v n="$n" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%.1f", t * 1e6 / hz / (n ? n : 1)}')"
      stop_service
      ((bad == 0)) || die "$kind run $i: $bad bad replies"
      printf '  %-8s run %d: %7s req/s  %6s us CPU per request  (%s bytes)\n' "$kind" "$i" "$rps" \
        "$cpu" "$(stat -c %s "$scratch/profile-$kind")"
      cpus[$kind]+=" $cpu"
      rpss[$kind]+=" $rps"
    done
  done
  service_args=()
  local base_rps
  # shellcheck disable=SC2086  # space-separated lists
  base_rps="$(median ${rpss[unsigned]})"
  for kind in unsigned ec rsa; do
    # shellcheck disable=SC2086
    printf '  median %-8s %7s req/s (%s of unsigned)  %6s us CPU per request\n' "$kind" \
      "$(median ${rpss[$kind]})" \
      "$(awk -v a="$(median ${rpss[$kind]})" -v b="$base_rps" 'BEGIN {printf "%.2f", a / b}')" \
      "$(median ${cpus[$kind]})"
  done
  echo "raw outputs: $out"
}

# Runs the service under callgrind for 200 requests to warm up and 5,000 to count, over 8
# keep-alive connections, once with config GETs and once with Autodiscover POSTs. The profile is
# dumped after the warm-up, so what follows is the steady state, per request with no start-up in
# it (the dynamic linker alone spends ~5 M instructions starting up, ~1,000 per request of
# 5,200). Prints that figure, the whole run's per request as well (start-up included: the figure
# measured before 2026-12-18), and the functions that spend the most of the steady state
# themselves.
count_instructions() {
  callgrind_once cfg "config GET" --path "$config_path"
  callgrind_once ad "Autodiscover POST" --path "$autodiscover_path" --body-file "$scratch/autodiscover.xml"
}

# The instructions a callgrind profile (or part) counted.
callgrind_total() {
  callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done {gsub(",", "", $1); print $1; done = 1}'
}

# callgrind_once <name> <label> <conns.py load options...>
callgrind_once() {
  local name="$1" label="$2" warm=200 counted=5000 load
  shift 2
  echo
  echo "== instructions of the service per $label (callgrind, $((warm + counted)) requests on 8 conns)"
  if kill -0 "$pid" 2>/dev/null; then stop_service; fi
  local file="$out/callgrind-$name.out"
  valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$file" \
    "$bin" -template_dir "$repo/templates" 2>>"$out/valgrind.err" &
  pid=$!
  waitForPort 8080 "$pid" 30 || die "tolvane did not start under valgrind: $(tail -5 "$out/valgrind.err")"
  # Dumped once warmed up (part 1: start-up and warm-up, whose counters the dump zeroes); the
  # profile written at exit holds the counted requests and the stop (~40 per request). A dump
  # taken while they run would charge the functions still running with their callees.
  load="$(python3 "$bench/conns.py" load "$warm" --conns 8 "$@")" ||
    die "load under valgrind failed: $load"
  callgrind_control --dump "$pid" >/dev/null 2>&1 || die "callgrind_control could not dump"
  load="$(python3 "$bench/conns.py" load "$counted" --conns 8 "$@")" ||
    die "load under valgrind failed: $load"
  stop_service
  [[ -s $file.1 && -s $file ]] || die "no callgrind profile at $file"
  # A call begun before the dump is written with a count of 0, which callgrind_annotate reads as
  # no call: its callees' cost would count as the caller's own.
  sed -i 's/^calls=0 /calls=1 /' "$file"
  local steady whole
  steady="$(callgrind_total "$file")"
  whole=$((steady + $(callgrind_total "$file.1")))
  awk -v s="$steady" -v w="$whole" -v c="$counted" -v n="$((warm + counted))" 'BEGIN {
    printf "  %.0f instructions per request in steady state (the counted %d; no start-up)\n", s / c, c
    printf "  %.0f per request over the whole run, start-up included (%d requests)\n", w / n, n
  }'
  callgrind_annotate --inclusive=no "$file" >"$out/callgrind-$name.txt" 2>/dev/null
  awk -v n="$counted" '
    /file:function/ {list = 1; next}
    list && /^ *[0-9,]+ / && shown < 25 {
      v = $1; gsub(",", "", v); sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "")
      printf "  %7.0f  %s\n", v / n, substr($0, 1, 110); shown++
    }' "$out/callgrind-$name.txt"
  echo "raw outputs: $out (steady state: callgrind_annotate $file; bench/split.sh $file $counted)"
}

# The service's system calls and context switches per config GET under wrk at 32 connections,
# counted by the kernel's tracepoints (perf stat), which, unlike strace, hardly slow the service
# down: under full load one wake-up finds several events, which a gentle load never shows.
count_calls_at_full_load() {
  local events="raw_syscalls:sys_enter,sched:sched_switch" name stat_pid requests
  local names=(read recvmsg recvfrom sendmsg sendto epoll_wait epoll_ctl openat newfstatat close
    socket connect ioctl futex timerfd_settime)
  for name in "${names[@]}"; do events+=",syscalls:sys_enter_$name"; done
  echo
  echo "== the same under full load (wrk -t2 -c32 for 5 s, perf stat on kernel tracepoints)"
  perf stat -x, -e "$events" -p "$pid" -o "$out/calls-full-load.csv" 2>>"$out/perf.err" &
  stat_pid=$!
  sleep 0.5
  wrk_once calls-full-load -t2 -c32 -d5s "http://127.0.0.1:8080$config_path" >/dev/null
  kill -INT "$stat_pid" 2>/dev/null || true
  wait "$stat_pid" 2>/dev/null || true
  if ! grep -q '^[0-9]' "$out/calls-full-load.csv" 2>/dev/null; then
    echo "  perf stat counted nothing: $(tail -1 "$out/perf.err" 2>/dev/null)"
    return
  fi
  requests="$(awk '/ requests in / {print $1}' "$out/calls-full-load.txt")"
  awk -F, -v n="$requests" '
    $1 ~ /^[0-9]+$/ {
      name = $3; sub(/^syscalls:sys_enter_/, "", name)
      if (name == "raw_syscalls:sys_enter") name = "all system calls"
      if (name == "sched:sched_switch") name = "context switches"
      printf "  %-20s %6.2f per request\n", name, $1 / n
    }' "$out/calls-full-load.csv" | tee "$out/calls-full-load.list"
  echo "  ($requests requests)"
}

# ---- inside: the benchmark --------------------------------------------------------------------------
inside() {
  bin="$1" out="$2"
  local duration="$3" runs="$4" quick="$5" mode="$6" other="$7" hanging="$8"
  scratch="$TOLVANE_SANDBOX"
  local base=http://127.0.0.1:8080 i
  ulimit -n "$(ulimit -Hn)"

  # Queries for hang.example never reach NSD, so the name server is silent for that domain only
  # while the benchmark domain's lookups stay as fast as ever. Dropped on input: a drop on output
  # would fail the sender's send at once instead of leaving it waiting. This namespace only.
  local hang_rule=(INPUT -i lo -p udp --dport 53 -m string --algo bm --hex-string '|0468616e67076578616d706c65|' -j DROP)
  iptables-legacy -A "${hang_rule[@]}" 2>/dev/null || iptables -A "${hang_rule[@]}" ||
    die "cannot install the packet filter for the hanging domain"

  # A fresh network namespace gets the kernel's default of 10 datagrams queued per local socket;
  # systemd raises it to 512 at boot on the hosts the service is packaged for. With 10, the sink
  # (on the same two cores) fell behind often enough that a fifth of tolvane's log lines waited
  # for room, and the floor, which drops such a line instead, did less work for the same figure.
  sysctl -qw net.unix.max_dgram_qlen=512
  # A syslog sink that costs next to nothing: every datagram is read and dropped. (socat spent
  # about 35 us of CPU per record here, a third of what the service spends per request.)
  "$repo/build/bench-release/syslog_sink" /dev/log >"$out/syslog-records.txt" &
  sink_pid=$!
  local tries=0
  until [[ -S /dev/log ]]; do ((++tries < 200)) || die "syslog sink did not start"; sleep 0.02; done

  start_nsd
  start_service
  expect_200 "$base$config_path" "$scratch/config.xml"
  expect_200 "$base$ios_path"
  sed -n '/^wrk.body = \[\[/,/^\]\]/{/wrk.body/d;/^\]\]/d;p}' "$bench/autodiscover.lua" >"$scratch/autodiscover.xml"
  expect_200 "$base$autodiscover_path" /dev/null -H 'Content-Type: text/xml' \
    --data-binary "@$scratch/autodiscover.xml"
  local hang_code
  hang_code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$base$hang_path" || true)"
  [[ $hang_code == 000 ]] || die "the hanging domain answered $hang_code within 2 s"
  local rss_idle
  rss_idle="$(rss "$pid")"

  case "$mode" in
    profile) profile_service "$duration"; return ;;
    ab) compare_binaries "$other" "$duration" "$runs" "$hanging"; return ;;
    instructions) count_instructions; return ;;
    sign) compare_signing "$duration" "$runs"; return ;;
  esac
  echo
  echo "== system calls of the service per request (strace -f -c over one short load each)"
  # cfg and ad on 8 connections; cfg1 on one, so each lookup finds its thread idle.
  count_calls cfg 3000 --path "$config_path"
  count_calls ad 2000 --path "$autodiscover_path" --body-file "$scratch/autodiscover.xml"
  count_calls cfg1 1000 --conns 1 --path "$config_path"
  echo "  config GET: ${CALLS[cfg]} per request (3,000 requests on 8 conns);" \
    "Autodiscover POST: ${CALLS[ad]} (2,000 on 8); config GET on 1 conn: ${CALLS[cfg1]} (1,000)"
  call_table cfg ad cfg1 | tee "$out/calls.txt"
  count_calls_at_full_load
  # The floor program's calls under the same gentle load, to show what the design's I/O takes.
  start_floor
  local service_pid="$pid"
  pid="$floor_pid"
  count_calls floor 3000 --path "$config_path" --port 8082
  pid="$service_pid"
  echo "  floor program, config GET: ${CALLS[floor]} per request (3,000 requests on 8 conns)"
  call_table floor | tee "$out/calls-floor.txt"
  if [[ $mode == calls ]]; then
    echo
    echo "raw outputs: $out"
    return
  fi
  start_nginx
  expect_200 "http://127.0.0.1:8081/config-v1.1.xml"

  local d="-d${duration}s" w32=(-t2 -c32) w1=(-t1 -c1)
  echo
  echo "== throughput and latency (${runs} x ${duration} s per figure)"
  series cfg32 "tolvane config GET, 32 conns"
  series flr32 "floor program config GET, 32 conns"
  series ngx32 "nginx static config document, 32 conns"
  series ios32 "tolvane iOS GET, 32 conns"
  series ad32 "tolvane Autodiscover POST, 32 conns"
  series cfg1 "tolvane config GET, 1 conn"
  series ios1 "tolvane iOS GET, 1 conn"
  series ad1 "tolvane Autodiscover POST, 1 conn"
  local rss_load=0 sampler fig ticks_before nsd_pids nginx_pids
  mapfile -t nsd_pids < <(pgrep '^nsd')
  mapfile -t nginx_pids < <(pgrep -f '^nginx: ')
  for ((i = 1; i <= runs; i++)); do
    # Resident memory under load: the largest of samples taken while the first run goes on.
    if ((i == 1)); then
      (while sleep 0.5; do rss "$pid"; done) >"$out/rss-load.txt" &
      sampler=$!
    fi
    ticks_before=("$(ticks "$pid")" "$(ticks "${nsd_pids[@]}")" "$(ticks "$sink_pid")")
    fig="$(wrk_once "cfg32-$i" "${w32[@]}" "$d" "$base$config_path")"
    add cfg32 "$fig"
    cpu_count "$fig" tolvane "$(ticks "$pid")" "${ticks_before[0]}" \
      nsd "$(ticks "${nsd_pids[@]}")" "${ticks_before[1]}" \
      sink "$(ticks "$sink_pid")" "${ticks_before[2]}"
    if ((i == 1)); then
      kill "$sampler"
      rss_load="$(sort -g "$out/rss-load.txt" | tail -1)"
    fi
    # The floor and nginx right after tolvane in every round, so all see the same background load.
    ticks_before=("$(ticks "$floor_pid")" "$(ticks "${nsd_pids[@]}")" "$(ticks "$sink_pid")")
    fig="$(wrk_once "flr32-$i" "${w32[@]}" "$d" "http://127.0.0.1:8082$config_path")"
    add flr32 "$fig"
    cpu_count "$fig" floor "$(ticks "$floor_pid")" "${ticks_before[0]}" \
      floor-nsd "$(ticks "${nsd_pids[@]}")" "${ticks_before[1]}" \
      floor-sink "$(ticks "$sink_pid")" "${ticks_before[2]}"
    ticks_before=("$(ticks "${nginx_pids[@]}")")
    fig="$(wrk_once "ngx32-$i" "${w32[@]}" "$d" "http://127.0.0.1:8081/config-v1.1.xml")"
    add ngx32 "$fig"
    cpu_count "$fig" nginx "$(ticks "${nginx_pids[@]}")" "${ticks_before[0]}"
    add ios32 "$(wrk_once "ios32-$i" "${w32[@]}" "$d" "$base$ios_path")"
    add ad32 "$(wrk_once "ad32-$i" "${w32[@]}" "$d" -s "$bench/autodiscover.lua" "$base$autodiscover_path")"
    add cfg1 "$(wrk_once "cfg1-$i" "${w1[@]}" "$d" "$base$config_path")"
    add ios1 "$(wrk_once "ios1-$i" "${w1[@]}" "$d" "$base$ios_path")"
    add ad1 "$(wrk_once "ad1-$i" "${w1[@]}" "$d" -s "$bench/autodiscover.lua" "$base$autodiscover_path")"
  done
  # The floor drops a record the log daemon's queue cannot take, where tolvane waits for room: the
  # count tells whether both did the same work (it reports it when told to stop).
  kill -TERM "$floor_pid"
  wait "$floor_pid" 2>/dev/null || true
  local floor_dropped
  floor_dropped="$(sed -n 's/^log records dropped: //p' "$out/floor.err" | tail -1)"
  echo "  floor program: ${floor_dropped:-?} log records dropped over all its runs"

  echo
  echo "== 10,000 idle keep-alive connections"
  local conns=10000 rss_before rss_held line probes=() held replies
  rss_before="$(rss "$pid")"
  coproc HOLD { exec python3 "$bench/conns.py" hold "$conns" --path "$config_path"; }
  read -r -t 300 line <&"${HOLD[0]}" || die "the connection holder did not get ready"
  read -r _ held replies <<<"$line"
  sleep 2
  rss_held="$(rss "$pid")"
  for i in 1 2 3 4 5; do probes+=("$(probe_ms)"); done
  echo >&"${HOLD[1]}"
  wait "$HOLD_PID" 2>/dev/null || true
  local per_conn probe_med probe_max
  per_conn="$(awk -v a="$rss_before" -v b="$rss_held" -v n="$held" 'BEGIN {printf "%.1f", (b - a) / n}')"
  probe_med="$(median "${probes[@]}")"
  probe_max="$(printf '%s\n' "${probes[@]}" | sort -g | tail -1)"
  echo "  open: $held of $conns (with $replies replies); VmRSS before $rss_before KiB, with them open $rss_held KiB"
  echo "  per connection: $per_conn KiB; a new request meanwhile: ${probes[*]} ms"

  echo
  echo "== config GET at 32 conns while 1,000 requests wait on a silent name server"
  series base32 "config GET, 32 conns, no hanging lookups"
  series hang32 "config GET, 32 conns, 1,000 lookups hanging"
  for ((i = 1; i <= runs; i++)); do
    add base32 "$(wrk_once "base32-$i" "${w32[@]}" "$d" "$base$config_path")"
  done
  coproc HANG { exec python3 "$bench/conns.py" hang 1000 --path "$hang_path"; }
  read -r -t 60 line <&"${HANG[0]}" || die "the hanging client did not get ready"
  sleep 1
  for ((i = 1; i <= runs; i++)); do
    add hang32 "$(wrk_once "hang32-$i" "${w32[@]}" "$d" "$base$config_path")"
  done
  echo >&"${HANG[1]}"
  read -r -t 10 line <&"${HANG[0]}" || line="(no count)"
  wait "$HANG_PID" 2>/dev/null || true
  echo "  hanging client: $line (answers to the 1,000 during the runs; each waits ~10 s)"

  echo
  echo "== abuse: VmRSS growth while clients send without end or never read their replies"
  local abuse_chunk abuse_trailer abuse_unread abuse_fields
  python3 "$bench/abuse.py" "$pid" --domain bench.example | tee "$out/abuse.txt" | sed 's/^/  /' ||
    die "the abuse measurements failed"
  read -r _ abuse_chunk < <(grep '^chunk-line ' "$out/abuse.txt")
  read -r _ abuse_trailer < <(grep '^trailer ' "$out/abuse.txt")
  read -r _ abuse_unread < <(grep '^unread ' "$out/abuse.txt")
  read -r _ abuse_fields < <(grep '^tiny-fields ' "$out/abuse.txt")
  expect_200 "$base$config_path"

  echo
  echo "== soak: a fresh process, resident memory after 10^4 and after $( ((quick)) && echo 10^5 || echo 10^6) requests"
  stop_service
  start_service
  local rss_fresh rss_1e4 rss_big total_big=$(((quick) ? 100000 : 1000000)) done_small done_big rate secs
  rss_fresh="$(rss "$pid")"
  rate="$(med RPS cfg32)"
  # Each wrk thread stops after its share; the duration only has to be long enough.
  secs=$((10000 * 3 / rate + 3))
  BENCH_LIMIT=5000 wrk_once soak-1e4 "${w32[@]}" "-d${secs}s" -s "$bench/limit.lua" "$base$config_path" >"$out/soak-1e4.fig"
  read -r _ _ _ done_small _ <"$out/soak-1e4.fig"
  rss_1e4="$(rss "$pid")"
  secs=$(((total_big - done_small) * 14 / 10 / rate + 5))
  ((secs <= 600)) || secs=600
  BENCH_LIMIT=$(((total_big - done_small) / 2)) wrk_once soak-big "${w32[@]}" "-d${secs}s" -s "$bench/limit.lua" \
    "$base$config_path" >"$out/soak-big.fig"
  read -r _ _ _ done_big _ <"$out/soak-big.fig"
  done_big=$((done_small + done_big))
  rss_big="$(rss "$pid")"
  local growth
  growth="$(awk -v a="$rss_1e4" -v b="$rss_big" 'BEGIN {printf "%+.1f", (b - a) * 100 / a}')"
  echo "  VmRSS fresh $rss_fresh KiB; after $done_small requests $rss_1e4 KiB; after $done_big requests $rss_big KiB ($growth %)"

  # ---- the table ----
  local ratio hang_keep cpu_ratio floor_cpu floor_rps
  cpu_ratio="$(awk -v a="$(cpu_per_request tolvane)" -v b="$(cpu_per_request nginx)" 'BEGIN {printf "%.2f", a / b}')"
  ratio="$(awk -v a="$(med RPS cfg32)" -v b="$(med RPS ngx32)" 'BEGIN {printf "%.2f", a / b}')"
  floor_cpu="$(awk -v a="$(cpu_per_request tolvane)" -v b="$(cpu_per_request floor)" 'BEGIN {printf "%.2f", a / b}')"
  floor_rps="$(awk -v a="$(med RPS cfg32)" -v b="$(med RPS flr32)" 'BEGIN {printf "%.2f", a / b}')"
  hang_keep="$(awk -v a="$(med RPS hang32)" -v b="$(med RPS base32)" 'BEGIN {printf "%.0f", a * 100 / b}')"
  {
    echo
    echo "== results: medians of $runs run(s) of $duration s; wrk -t2 -c32 or -t1 -c1 on loopback"
    printf '%-44s %10s %9s %9s %5s\n' "figure" "req/s" "p50 ms" "p99 ms" "bad"
    for key in "${ORDER[@]}"; do
      printf '%-44s %10s %9s %9s %5s\n' "${LABEL[$key]}" "$(med RPS "$key")" "$(med P50 "$key")" \
        "$(med P99 "$key")" "${BAD[$key]}"
    done
    echo
    printf '%-44s CPU per request %s x, throughput %s x\n' "tolvane / floor, config GET at 32 conns" \
      "$floor_cpu" "$floor_rps"
    printf '%-44s CPU per request %s x, throughput %s x\n' "tolvane / nginx (context only)" \
      "$cpu_ratio" "$ratio"
    printf '%-44s tolvane %s, NSD %s, syslog sink %s\n' \
      "CPU us per request, config GET at 32 conns" "$(cpu_per_request tolvane)" \
      "$(cpu_per_request nsd)" "$(cpu_per_request sink)"
    printf '%-44s floor %s, NSD %s, syslog sink %s | nginx %s\n' "" "$(cpu_per_request floor)" \
      "$(cpu_per_request floor-nsd)" "$(cpu_per_request floor-sink)" "$(cpu_per_request nginx)"
    printf '%-44s %s\n' "log records the floor dropped (queue full)" "${floor_dropped:-?}"
    printf '%-44s config GET %s, Autodiscover POST %s | floor %s\n' \
      "system calls per request (8 keep-alive conns)" "${CALLS[cfg]}" "${CALLS[ad]}" "${CALLS[floor]}"
    printf '%-44s %s %%\n' "throughput kept while 1,000 lookups hang" "$hang_keep"
    printf '%-44s %s KiB\n' "VmRSS idle (after start and 3 requests)" "$rss_idle"
    printf '%-44s %s KiB\n' "VmRSS under load (max, 32 conns)" "$rss_load"
    printf '%-44s %s KiB -> %s KiB, %s KiB per connection\n' "VmRSS with $held idle keep-alive conns" \
      "$rss_before" "$rss_held" "$per_conn"
    printf '%-44s median %s ms, max %s ms (5 probes)\n' "new request while they are open" "$probe_med" "$probe_max"
    printf '%-44s %s KiB\n' "VmRSS growth, endless chunk-size line 6 s" "$abuse_chunk"
    printf '%-44s %s KiB\n' "VmRSS growth, endless trailer 6 s" "$abuse_trailer"
    printf '%-44s %s KiB\n' "VmRSS growth, 5 unread 48 MB profiles" "$abuse_unread"
    printf '%-44s %s KiB\n' "VmRSS per ~1 MiB head of 4-byte fields" "$abuse_fields"
    printf '%-44s %s KiB after %s, %s KiB after %s (%s %%)\n' "soak VmRSS" "$rss_1e4" "$done_small" \
      "$rss_big" "$done_big" "$growth"
    echo
    echo "goals:"
    goal() { printf '  %-70s %s\n' "$1" "$(awk "BEGIN {exit !($2)}" && echo met || echo MISSED)"; }
    goal "CPU per config GET <= 1.2 x the floor program's ($floor_cpu x)" "$floor_cpu <= 1.2"
    goal "config GET at 32 conns >= 0.85 x the floor program's throughput ($floor_rps x)" \
      "$floor_rps >= 0.85"
    goal "config GET at 32 conns p99 <= 5 ms ($(med P99 cfg32) ms)" "$(med P99 cfg32) <= 5"
    goal "<= 14 system calls per config GET on keep-alive conns (${CALLS[cfg]})" "${CALLS[cfg]} <= 14"
    goal "<= 16 KiB per idle keep-alive conn ($per_conn KiB at $held)" "$per_conn <= 16 && $held >= $conns"
    goal "new request answered promptly with them open (max $probe_max ms <= 50 ms)" "$probe_max <= 50"
    goal "healthy throughput >= 90 % while 1,000 lookups hang ($hang_keep %)" "$hang_keep >= 90"
    goal "endless chunk-size line or trailer <= +16 MiB (+$abuse_chunk, +$abuse_trailer KiB)" \
      "$abuse_chunk <= 16384 && $abuse_trailer <= 16384"
    goal "5 unread replies of a 1,000,000-byte address <= +48 MiB (+$abuse_unread KiB)" \
      "$abuse_unread <= 49152"
    goal "20 heads of 4-byte fields <= 4 MiB each ($abuse_fields KiB)" "$abuse_fields <= 4096"
    goal "VmRSS flat within 5 % from 10^4 to $done_big requests ($growth %)" \
      "$growth <= 5 && $growth >= -5"
  } | tee "$out/table.txt"
  echo
  echo "raw outputs: $out"
}

if [[ ${1:-} == --inside ]]; then
  shift
  inside "$@"
else
  outside "$@"
fi
