#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs each
# for a bounded time, starting from the seed corpus in tests/fuzz/corpus/.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# FUZZ_RUNS=N also ends each target after N executions (whichever comes
# first). Targets run side by side, as many at once as there are cores (each
# is one process on one core).
# New inputs collect in build-fuzz/corpus/<target>/, findings in
# build-fuzz/findings/<target>/; the script fails when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
runs="${FUZZ_RUNS:--1}"
./scripts/install-deps.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVAND_SANITIZE=fuzzer >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

# Runs one target; prints its line and returns non-zero on a finding.
fuzz_one() {
  local target="$1"
  local corpus="build-fuzz/corpus/$target" findings="build-fuzz/findings/$target" log="build-fuzz/$target.log"
  mkdir -p "$corpus" "$findings"
  if build-fuzz/bin/"$target" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=4096 \
       -artifact_prefix="$findings/" -print_final_stats=1 \
       "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    local executed elapsed
    executed=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    elapsed=$(grep -m1 '^Done ' "$log" | awk '{print $5}')
    echo "$target: ${executed:-?} executions in ${elapsed:-$seconds} s, no finding"
  else
    echo "$target: FINDING, see $log and $findings/" >&2
    return 1
  fi
}

# Each target leaves a mark when it found something, so that no failure is
# lost whichever way its process was waited for.
marks=build-fuzz/findings/.marks
rm -rf "$marks" && mkdir -p "$marks"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  { fuzz_one "$target" || touch "$marks/$target"; } &
done
wait
[ -z "$(ls -A "$marks")" ]
