#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang 14, ASan + UBSan) and runs each one in turn
# for the given number of seconds on a copy of its seed corpus, so the repository is never written.
#
#   bash scripts/fuzz.sh             # 20 s per target (CI)
#   bash scripts/fuzz.sh 600         # a longer run: the same command with a bigger number
#   bash scripts/fuzz.sh 60 head_fuzz xml_fuzz   # only the named targets
#
# Exits non-zero when a target crashes, leaks, times out or breaks one of its invariants, and
# prints the path of the input that did it; rerun it with "<binary> <path>". Seeds live in
# fuzz/corpus/<target>/ (options_fuzz: arguments separated by NUL bytes; target_fuzz and
# host_name_fuzz: a leading flag byte, see the targets' sources), dictionaries in fuzz/dict/.
# Each target's settings (binary, -max_len, dictionary) come from tolvane_add_fuzzer via
# build/fuzz/fuzzers/<target>.conf. FUZZ_JOBS sets the build's parallelism (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds-per-target] [target...]" >&2
  exit 2
fi

# The compiler and its fuzzer runtime are an optional group: installed here, not by deps.sh.
if ! command -v clang++ >/dev/null ||
  ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed"; then
  bash scripts/deps.sh clang libclang-rt-14-dev
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzzers -j "${FUZZ_JOBS:-2}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-fuzz.XXXXXX")"
failed=()
if (($# > 0)); then
  confs=()
  for name in "$@"; do confs+=("build/fuzz/fuzzers/$name.conf"); done
else
  confs=(build/fuzz/fuzzers/*.conf)
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

for conf in "${confs[@]}"; do
  name="$(basename "$conf" .conf)"
  if [[ ! -f "$conf" ]]; then
    echo "fuzz: no target named $name" >&2
    failed+=("$name")
    continue
  fi
  binary="$(sed -n 's/^binary=//p' "$conf")"
  max_len="$(sed -n 's/^max_len=//p' "$conf")"
  dict="$(sed -n 's/^dict=//p' "$conf")"
  [[ -x "$binary" ]] || continue # a target removed since the last configure

  corpus="$work/corpus/$name"
  artifacts="$work/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d "fuzz/corpus/$name" ]]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [[ -n "$dict" && -f "$dict" ]]; then args+=(-dict="$dict"); fi

  log="$work/$name.log"
  echo "fuzz: $name for ${seconds}s"
  if "$binary" "${args[@]}" "$corpus" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added):' "$log" | tr '\n' ' ' | sed 's/^/  /'
    echo
  else
    failed+=("$name")
    tail -n 40 "$log" >&2
    for found in "$artifacts"/*; do
      [[ -e "$found" ]] && echo "fuzz: $name failed; reproducer: $found (rerun: $binary $found)" >&2
    done
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (logs and inputs kept in $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzz: all targets ran ${seconds}s without a finding"
