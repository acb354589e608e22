#!/usr/bin/env bash
# The installed tree used as a user would: `cmake --install` into a temporary
# prefix, the files and links checked, the unit checked (check_unit.sh), the
# tree moved elsewhere as a whole, and then a small C program built against
# it with find_package (shared and static library) and with pkg-config, each
# run against the installed server with its simulated controller, and so are
# the installed rk512 tool and Python module.
#
# Settings come from the environment (set by CTest): RK512_BUILD_DIR,
# RK512_SOURCE_DIR, RK512_VERSION, RK512_SOVERSION, CMAKE, CC, CFLAGS (for
# the consumer, e.g. the sanitizers of the build), BINDIR, LIBDIR, INCLUDEDIR,
# SBINDIR, SYSCONFDIR, MANDIR, DOCDIR, UNITDIR, PYTHONDIR (as relative to the
# prefix as configured), PYTHON (empty: the module is not tried),
# PYTHON_PRELOAD (a sanitizer runtime or empty).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/rk512install.XXXXXX")"
server_pid=""
segment_id=""

fail() {
  echo "check_install: $*" >&2
  exit 1
}

# The key that ftok(path, 'A') gives on Linux: id, low 8 bits of the device,
# low 16 bits of the inode.
segment_key() {
  local dev ino
  read -r dev ino < <(stat -L -c '%d %i' "$1")
  printf '0x%08x' $(((0x41 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff)))
}

segment_exists() {
  ipcs -m | awk -v id="$1" '$2 == id { found = 1 } END { exit !found }'
}

stop_server() {
  [ -n "$server_pid" ] || return 0
  local status=0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || status=$?
  server_pid=""
  return "$status"
}

cleanup() {
  stop_server || true
  # Only the segment of this server, by its id, and only if it was left.
  if [ -n "$segment_id" ] && segment_exists "$segment_id"; then
    ipcrm -m "$segment_id" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- install and look at the tree --------------------------------------------

stage="$work/stage"
"$CMAKE" --install "$RK512_BUILD_DIR" --prefix "$stage" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"

lib="$LIBDIR"
full="librk512_client.so.$RK512_VERSION"
soname="librk512_client.so.$RK512_SOVERSION"
for f in "$INCLUDEDIR/rk512_client.h" "$lib/$full" "$lib/librk512_client.a" \
  "$lib/cmake/rk512_client/rk512_clientConfig.cmake" \
  "$lib/cmake/rk512_client/rk512_clientConfigVersion.cmake" \
  "$lib/pkgconfig/rk512_client.pc" "$SBINDIR/rk512_server" "$MANDIR/man8/rk512_server.8" \
  "$BINDIR/rk512" "$MANDIR/man1/rk512.1" \
  "$BINDIR/rk512_plcsim" "$MANDIR/man1/rk512_plcsim.1" \
  "$DOCDIR/rk512.rc.example" "$UNITDIR/rk512_server@.service" "$SYSCONFDIR/rk512/rk512.rc.example" \
  "$PYTHONDIR/rk512/__init__.py" "$PYTHONDIR/rk512/_causes.py" \
  "$PYTHONDIR/rk512/_attach_hint.py" "$PYTHONDIR/rk512/_installed.py"; do
  [ -f "$stage/$f" ] || fail "not installed: $f"
done
cmp -s "$stage/$INCLUDEDIR/rk512_client.h" "$RK512_SOURCE_DIR/rk512_client/rk512_client.h" ||
  fail "the installed header differs from the source"
# The links a loader and a linker follow, and the soname in the file.
[ "$(readlink "$stage/$lib/$soname")" = "$full" ] || fail "$soname does not link to $full"
[ "$(readlink "$stage/$lib/librk512_client.so")" = "$soname" ] ||
  fail "librk512_client.so does not link to $soname"
readelf -d "$stage/$lib/$full" | grep -qF "Library soname: [$soname]" || fail "soname is not $soname"
for program in "$SBINDIR/rk512_server" "$BINDIR/rk512" "$BINDIR/rk512_plcsim"; do
  [ -x "$stage/$program" ] || fail "$program is not executable"
  version="$("$stage/$program" --version)"
  [ "$version" = "$(basename "$program") $RK512_VERSION" ] || fail "$program --version says \"$version\""
done

# The unit names this prefix, before the tree is moved away from it.
sysconfdir="$stage/$SYSCONFDIR"
bash "$here/check_unit.sh" "$stage/$UNITDIR/rk512_server@.service" "$stage/$SBINDIR" \
  "$sysconfdir" "$stage/$MANDIR"

# Everything below uses the tree at another place.
tree="$work/moved"
mv "$stage" "$tree"

# ---- the server, on the example rc-file --------------------------------------

# The example as shipped, plus a private key path (the last SHMNAME wins and
# keeps the example's PORT from naming the key).
key_path="$work/key"
rc_file="$work/rk512.rc"
: >"$key_path"
{
  cat "$tree/$DOCDIR/rk512.rc.example"
  printf 'SHMNAME %s\n' "$key_path"
} >"$rc_file"
key="$(segment_key "$key_path")"
if ipcs -m | awk -v key="$key" '$1 == key { found = 1 } END { exit !found }'; then
  fail "a segment exists under the test's fresh key $key already"
fi

pidfile="$work/server.pid"
"$tree/$SBINDIR/rk512_server" --simulate --pidfile "$pidfile" "$rc_file" 2>"$work/server.log" &
server_pid=$!
# The pidfile is the server's readiness signal; the bound catches a hang.
for _ in $(seq 200); do
  [ -s "$pidfile" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "rk512_server did not start: $(cat "$work/server.log")"
  sleep 0.05
done
[ -s "$pidfile" ] || fail "rk512_server not ready after 10 s: $(cat "$work/server.log")"
segment_id="$(ipcs -m | awk -v key="$key" '$1 == key { print $2; exit }')"
[ -n "$segment_id" ] || fail "no segment under $key: $(cat "$work/server.log")"

# The file the loader takes for our library when it starts program, resolved.
loaded_library() {
  local path
  path="$(ldd "$1" | awk -v name="$soname" '$1 == name { print $3 }')"
  [ -n "$path" ] && realpath "$path"
}

run_consumer() {
  local program=$1 out
  out="$("$program" "$rc_file" 2>&1)" || fail "$program failed: $out"
  [ "$out" = "consumer: 3 words written and fetched back" ] || fail "$program said: $out"
}

# ---- find_package ------------------------------------------------------------

"$CMAKE" -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$tree" \
  -DRK512_VERSION="$RK512_VERSION" \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$CFLAGS" >"$work/consumer.log" 2>&1 ||
  fail "consumer configure failed: $(cat "$work/consumer.log")"
"$CMAKE" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  fail "consumer build failed: $(cat "$work/consumer.log")"
# The shared one loads the moved tree's library; the static one none of ours.
[ "$(loaded_library "$work/consumer/consumer")" = "$(realpath "$tree/$lib/$full")" ] ||
  fail "consumer does not load $tree/$lib/$soname: $(ldd "$work/consumer/consumer")"
if readelf -d "$work/consumer/consumer_static" | grep -qF librk512_client; then
  fail "consumer_static needs the shared library"
fi
run_consumer "$work/consumer/consumer"
run_consumer "$work/consumer/consumer_static"

# ---- pkg-config --------------------------------------------------------------

export PKG_CONFIG_PATH="$tree/$lib/pkgconfig"
[ "$(pkg-config --modversion rk512_client)" = "$RK512_VERSION" ] ||
  fail "pkg-config --modversion: $(pkg-config --modversion rk512_client)"
pc_libdir="$(pkg-config --variable=libdir rk512_client)"
[ "$(realpath "$pc_libdir")" = "$(realpath "$tree/$lib")" ] ||
  fail "the .pc file's libdir $pc_libdir is not the moved tree's"
# shellcheck disable=SC2046,SC2086
"$CC" $CFLAGS -o "$work/consumer_pc" "$here/consumer/consumer.c" \
  $(pkg-config --cflags --libs rk512_client) -Wl,-rpath,"$pc_libdir" 2>"$work/pc.log" ||
  fail "build with pkg-config failed: $(cat "$work/pc.log")"
run_consumer "$work/consumer_pc"

# ---- the installed tool --------------------------------------------------------

# It finds the moved tree's library relative to itself.
[ "$(loaded_library "$tree/$BINDIR/rk512")" = "$(realpath "$tree/$lib/$full")" ] ||
  fail "rk512 does not load $tree/$lib/$soname: $(ldd "$tree/$BINDIR/rk512")"
out="$("$tree/$BINDIR/rk512" -c "$rc_file" write DB100 20 1 2 0x1234 2>&1)" || fail "rk512 write: $out"
out="$("$tree/$BINDIR/rk512" -c "$rc_file" fetch DB100 20 3 2>&1)" || fail "rk512 fetch: $out"
[ "$out" = "1 2 4660" ] || fail "rk512 fetch printed \"$out\""

# ---- the installed Python module -----------------------------------------------

# It loads the moved tree's library by itself, without the loader's path.
if [ -n "${PYTHON:-}" ]; then
  out="$(env -u RK512_CLIENT_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$tree/$PYTHONDIR" \
    PYTHONDONTWRITEBYTECODE=1 LD_PRELOAD="${PYTHON_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$PYTHON" -c '
import os, sys, rk512
with rk512.Link(sys.argv[1]) as link:
    print(os.path.realpath(rk512.load_library()._name), link.fetch("DB100", 20, 3))' "$rc_file" 2>&1)" ||
    fail "the installed module: $out"
  [ "$out" = "$(realpath "$tree/$lib/$full") [1, 2, 4660]" ] || fail "the installed module printed \"$out\""
else
  echo "check_install: no python3 here; the installed module is not tried"
fi

# ---- stop --------------------------------------------------------------------

status=0
stop_server || status=$?
[ "$status" -eq 0 ] || fail "rk512_server exited $status: $(cat "$work/server.log")"
if segment_exists "$segment_id"; then fail "the segment is left after the shutdown"; fi
segment_id=""
echo "check_install: installed tree, find_package (shared, static), pkg-config, rk512, the Python module and unit all right"
