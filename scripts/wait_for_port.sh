# shellcheck shell=bash
# The wait the scripts share for a server they started: until something accepts TCP connections on
# a loopback port, polling every 20 ms.
#
#   source "$repo/scripts/wait_for_port.sh"
#   "$bin" ... & pid=$!
#   waitForPort 8080 "$pid" || die "tolvane did not start"
#   waitForPort 8081 "" 30    # no process to watch, up to 30 s

# waitForPort PORT [PID] [SECONDS]: succeeds once 127.0.0.1:PORT accepts a connection; fails as soon
# as process PID (when given) has ended, or after SECONDS (default 10).
waitForPort() {
  local port=$1 pid=${2:-} tries=$((${3:-10} * 50))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    ((tries-- > 0)) || return 1
    sleep 0.02
  done
}
