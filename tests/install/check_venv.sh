#!/usr/bin/env bash
# The README's route for the Python module into a virtual environment, as a
# user takes it on Debian: python3 -m venv --system-site-packages, then pip
# install --no-build-isolation --no-index of python/, with no package index.
# Exits 77 (skipped) where the interpreter lacks what the route needs.
#
# Settings come from the environment (set by CTest): RK512_SOURCE_DIR,
# RK512_VERSION, PYTHON.
set -euo pipefail

# ensurepip comes with python3-venv, setuptools and wheel (for the build of
# the wheel) with python3-setuptools and python3-wheel.
for module in ensurepip setuptools wheel; do
  if ! "$PYTHON" -c "import $module" 2>/dev/null; then
    echo "check_venv: $PYTHON lacks $module (python3-venv, python3-setuptools, python3-wheel); skipped"
    exit 77
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/rk512venv.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_venv: $*" >&2
  exit 1
}

# pip builds in the directory it is given: a copy keeps the source tree clean.
cp -r "$RK512_SOURCE_DIR/python" "$work/python"
"$PYTHON" -m venv --system-site-packages "$work/venv" >"$work/log" 2>&1 ||
  fail "python3 -m venv failed: $(cat "$work/log")"
"$work/venv/bin/pip" install --no-build-isolation --no-index --disable-pip-version-check \
  "$work/python" >"$work/log" 2>&1 || fail "pip install failed: $(cat "$work/log")"
out="$(cd "$work" && PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -c '
import os, rk512
print(os.path.realpath(rk512.__file__).startswith(os.path.realpath("venv") + os.sep), rk512.__version__)')" ||
  fail "import rk512 in the environment failed: $out"
[ "$out" = "True $RK512_VERSION" ] || fail "the environment's rk512: $out"
echo "check_venv: rk512 $RK512_VERSION installed into a virtual environment offline"
