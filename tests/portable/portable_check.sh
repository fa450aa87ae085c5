#!/usr/bin/env bash
# Checks that the installed programs run on another machine with the same or
# a newer C library:
#
#   portable_check.sh libraries PROGRAM...
#       every shared object ldd lists for each program belongs to the C
#       library itself (the loader, libc, libm, the vDSO and the stubs that
#       glibc 2.34 folded into libc);
#   portable_check.sh copied-daemon DAEMON
#       a copy of the daemon in a fresh directory, started from another one
#       with an empty environment, logs its start and stops in order when its
#       standard input ends.
set -euo pipefail

c_library_objects='^(linux-vdso\.so\.1|(/lib64/)?ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1)$'

check_libraries() {
  local failed=0 program listing name
  for program in "$@"; do
    if ! listing=$(ldd "$program" 2>&1); then
      echo "FAIL $program: ldd: $listing"
      failed=1
      continue
    fi
    echo "$program:"
    echo "$listing"
    while read -r name _; do
      if [[ ! $name =~ $c_library_objects ]]; then
        echo "FAIL $program needs $name at run time"
        failed=1
      fi
    done <<<"$listing"
  done
  return $failed
}

check_copied_daemon() {
  local daemon=$1 scratch status=0
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  mkdir "$scratch/install" "$scratch/elsewhere"
  cp "$daemon" "$scratch/install/trovand-server"
  (cd "$scratch/elsewhere" &&
    timeout 20 env -i TROVAND_LOG=info "$scratch/install/trovand-server" --port 0 --instance portable-check \
      </dev/null >"$scratch/output" 2>&1) || status=$?
  cat "$scratch/output"
  if [[ $status -ne 0 ]]; then
    echo "FAIL the copied daemon exited with status $status"
    return 1
  fi
  for line in "trovand-server started with" "trovand-server is shut down"; do
    if ! grep -qF "$line" "$scratch/output"; then
      echo "FAIL the copied daemon did not log \"$line\""
      return 1
    fi
  done
}

case ${1-} in
  libraries) shift; check_libraries "$@" ;;
  copied-daemon) shift; check_copied_daemon "$1" ;;
  *) echo "usage: $0 libraries PROGRAM... | copied-daemon DAEMON" >&2; exit 2 ;;
esac
