#!/bin/sh
# A test program that needs pseudo-terminals, run where /dev/pts is an empty
# directory (a mount namespace of its own): its tests skip with the reason
# and the program passes, and scripts/check-pty-skips then fails the run.
#   pty_skip_check.sh TEST_PROGRAM CHECK_PTY_SKIPS
# Exit 77 (skipped) where no mount namespace can be made.
set -u
program=$1
checker=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_without_pts() {
  for flags in "--mount --map-root-user" "--mount"; do
    # shellcheck disable=SC2086
    if unshare $flags sh -c 'mount -t tmpfs none /dev/pts' 2>/dev/null; then
      # shellcheck disable=SC2086
      unshare $flags sh -c 'mount -t tmpfs none /dev/pts && exec "$0"' "$program"
      return
    fi
  done
  return 77
}

run_without_pts >"$work/out" 2>&1
status=$?
if [ "$status" -eq 77 ] && [ ! -s "$work/out" ]; then
  echo "no mount namespace can be made here: not checked"
  exit 77
fi
fail() {
  echo "pty_skip_check: $*"
  sed 's/^/  | /' "$work/out"
  exit 1
}
[ "$status" -eq 0 ] || fail "$program exited $status without /dev/pts"
grep -q '^\[  SKIPPED \]' "$work/out" || fail "nothing skipped"
grep -q 'needs pseudo-terminals (/dev/pts): openpty: ' "$work/out" || fail "no reason given"
grep -q '^\[  FAILED  \]' "$work/out" && fail "a test failed"

# The CI check finds the skip in a ctest log, and passes a log without one.
mkdir -p "$work/skipped/Testing/Temporary" "$work/clean/Testing/Temporary"
cp "$work/out" "$work/skipped/Testing/Temporary/LastTest.log"
echo "1/1 Testing: Some.Test" >"$work/clean/Testing/Temporary/LastTest.log"
"$checker" "$work/skipped" >/dev/null 2>&1 && { echo "pty_skip_check: the CI check missed the skip"; exit 1; }
"$checker" "$work/clean" >/dev/null 2>&1 || { echo "pty_skip_check: the CI check failed a clean log"; exit 1; }
echo "pty_skip_check: the tests skip without /dev/pts, and the CI check catches it"
