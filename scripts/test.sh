#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with ctest.
#   scripts/test.sh            the normal build, in build/
#   scripts/test.sh address    ASan+UBSan build, in build-asan/
#   scripts/test.sh thread     TSan build, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer="${1:-}"
case "$sanitizer" in
  "") dir=build; type=Release ;;  # the same build as scripts/run.sh
  address) dir=build-asan; type=RelWithDebInfo ;;
  thread) dir=build-tsan; type=RelWithDebInfo ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTROVAND_SANITIZE="$sanitizer" -DTROVAND_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
