#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing trovand-server needs,
# skipping the ones that are already present. Runs apt-get as root or through sudo.
set -euo pipefail

packages=(
  clang libclang-rt-14-dev g++ cmake ninja-build pkg-config
  libboost1.81-dev libspdlog-dev libfmt-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev
  tmux  # the interactive terminal of `trovand exec --pty`, tested through it
  inotify-tools  # inotifywait: the baseline of the watch benchmarks
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
