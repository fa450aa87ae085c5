#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with ctest,
# in three builds one after another:
#   scripts/test.sh            all three below, stopping at the first failure
#   scripts/test.sh release    the normal build, in build/ (as scripts/run.sh)
#   scripts/test.sh address    ASan+UBSan, in build-asan/
#   scripts/test.sh thread     TSan, in build-tsan/
# The sanitizer builds leave the benchmarks out. Each build prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."

run_suite() {
  local sanitizer="$1" dir type bench=ON
  case "$sanitizer" in
    "") dir=build; type=Release ;;
    address) dir=build-asan; type=RelWithDebInfo; bench=OFF ;;
    thread) dir=build-tsan; type=RelWithDebInfo; bench=OFF ;;
  esac
  local started=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTROVAND_SANITIZE="$sanitizer" \
        -DTROVAND_WERROR=ON -DTROVAND_BUILD_BENCH="$bench" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  local built=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
  echo "test.sh: ${dir}: built in $((built - started)) s, tested in $((SECONDS - built)) s"
}

suite="${1:-all}"
case "$suite" in
  all|release|address|thread) ;;
  *) echo "usage: $0 [all|release|address|thread]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh
case "$suite" in
  all)
    # One per line: errexit does not reach into a function called inside &&.
    run_suite ""
    run_suite address
    run_suite thread
    ;;
  release) run_suite "" ;;
  *) run_suite "$suite" ;;
esac
