#!/usr/bin/env bash
# Installs what is missing, builds the daemon (Release) and runs it in the
# foreground with the given arguments. Without arguments it listens on port
# 4000 under the instance identifier "trovand-dev" and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target trovand-server -j"$(nproc)"

if [ $# -eq 0 ]; then
  echo "run.sh: no arguments given, using --port 4000 --instance trovand-dev" >&2
  set -- --port 4000 --instance trovand-dev
fi
exec build/bin/trovand-server "$@"
