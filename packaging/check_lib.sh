# The tally the packaging checks share: each check prints "ok: what" or "FAIL: what", and the run
# ends with the count of each.
#
#   source packaging/check_lib.sh
#   check "unit active" within 5 systemctl is-active --quiet tolvane
#   summary || exit 1
passed=0
failed=0

pass() {
  echo "ok: $*"
  passed=$((passed + 1))
}
flunk() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
# check WHAT COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else flunk "$what"; fi
}
# within SECONDS COMMAND...: retries the command for up to that long.
within() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
# "N passed, M failed"; fails when any check did.
summary() {
  echo "$passed passed, $failed failed"
  [[ $failed == 0 ]]
}
