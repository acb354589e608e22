#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from the build tree, its files, control
# fields and maintainer scripts (dpkg-deb), its unit checked as text, and its
# postinst run against stand-ins for the account tools. Exits 77 (skipped)
# where dpkg-deb is missing.
#
# Settings come from the environment (set by CTest): RK512_BUILD_DIR,
# RK512_SOURCE_DIR, RK512_VERSION, RK512_SOVERSION, CPACK, PREFIX, BINDIR,
# LIBDIR, INCLUDEDIR, SBINDIR, SYSCONFDIR (absolute, as the package's unit
# must name it), MANDIR, DOCDIR, UNITDIR, PYTHONDIR, PYTHON (empty: the
# module is not imported), PYTHON_PRELOAD (a sanitizer runtime or empty).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if ! command -v dpkg-deb >/dev/null; then
  echo "check_package: no dpkg-deb here; skipped"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/rk512package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_package: $*" >&2
  exit 1
}

"$CPACK" -G DEB --config "$RK512_BUILD_DIR/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: $(ls "$work/out")"
deb="${debs[0]}"
arch="$(dpkg-deb -f "$deb" Architecture)"
[ "$(basename "$deb")" = "rk512_${RK512_VERSION}_${arch}.deb" ] || fail "file name $(basename "$deb")"

# ---- control fields ------------------------------------------------------------

[ "$(dpkg-deb -f "$deb" Package)" = rk512 ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$RK512_VERSION" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
for d in passwd libc6; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done

# ---- files ---------------------------------------------------------------------

dpkg-deb -c "$deb" >"$work/contents"
# "./path" of every entry, and " -> target" of links.
listing="$(awk '{ path = $6; for (i = 7; i <= NF; ++i) path = path " " $i; print path }' "$work/contents")"
p=".$PREFIX"
full="librk512_client.so.$RK512_VERSION"
soname="librk512_client.so.$RK512_SOVERSION"
for entry in "$p/$INCLUDEDIR/rk512_client.h" "$p/$LIBDIR/$full" \
  "$p/$LIBDIR/$soname -> $full" "$p/$LIBDIR/librk512_client.so -> $soname" \
  "$p/$LIBDIR/librk512_client.a" "$p/$LIBDIR/cmake/rk512_client/rk512_clientConfig.cmake" \
  "$p/$LIBDIR/cmake/rk512_client/rk512_clientConfigVersion.cmake" \
  "$p/$LIBDIR/pkgconfig/rk512_client.pc" "$p/$SBINDIR/rk512_server" \
  "$p/$MANDIR/man8/rk512_server.8" "$p/$DOCDIR/rk512.rc.example" \
  "$p/$BINDIR/rk512" "$p/$MANDIR/man1/rk512.1" \
  "$p/$BINDIR/rk512_plcsim" "$p/$MANDIR/man1/rk512_plcsim.1" \
  "$p/$UNITDIR/rk512_server@.service" \
  "$p/$PYTHONDIR/rk512/__init__.py" "$p/$PYTHONDIR/rk512/_installed.py" \
  "$p/$PYTHONDIR/rk512/_causes.py" "$p/$PYTHONDIR/rk512/_attach_hint.py" \
  ".$SYSCONFDIR/rk512/" ".$SYSCONFDIR/rk512/rk512.rc.example" \
  "$p/$DOCDIR/README.md" "$p/$DOCDIR/NEWS.md" "$p/$DOCDIR/python/README.md" \
  $(cd "$RK512_SOURCE_DIR" && find docs -name '*.md' -printf "$p/$DOCDIR/%p\n"); do
  grep -qxF -- "$entry" <<<"$listing" || fail "the package lacks $entry; it has:
$listing"
done
# Nothing outside the prefix and the configuration directory but the
# directories above them, and nothing of the build (tests, benchmarks).
etc=".$SYSCONFDIR/rk512"
while IFS= read -r entry; do
  case "$entry" in
    "$p"/* | "$etc"/*) ;;
    */) case "$p/ $etc/" in "$entry"* | *" $entry"*) ;; *) fail "outside $PREFIX: $entry" ;; esac ;;
    *) fail "outside $PREFIX: $entry" ;;
  esac
done <<<"$listing"
if grep -qE "/(test_|bench_|fuzz_)" <<<"$listing"; then fail "build programs in the package"; fi
for program in "$SBINDIR/rk512_server" "$BINDIR/rk512" "$BINDIR/rk512_plcsim"; do
  grep -E " $p/$program$" "$work/contents" | grep -q '^-rwxr-xr-x' ||
    fail "$program is not mode 0755: $(grep -F "$program" "$work/contents")"
done

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
bash "$here/check_unit.sh" "$work/root/$PREFIX/$UNITDIR/rk512_server@.service" \
  "$PREFIX/$SBINDIR" "$SYSCONFDIR"

# ---- the Python module ---------------------------------------------------------

# The package's module loads the package's library, from the unpacked tree:
# neither the loader's path nor RK512_CLIENT_LIBRARY leads it there.
if [ -n "${PYTHON:-}" ]; then
  loaded="$(env -u RK512_CLIENT_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$work/root$PREFIX/$PYTHONDIR" \
    PYTHONDONTWRITEBYTECODE=1 LD_PRELOAD="${PYTHON_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$PYTHON" -c '
import os, rk512
rk512.load_library()
print(os.path.realpath(rk512.__file__))
print(next(os.path.realpath(line.split()[-1]) for line in open("/proc/self/maps")
           if "librk512_client" in line))' 2>&1)" ||
    fail "import rk512 from the package failed: $loaded"
  expected="$(realpath "$work/root$PREFIX/$PYTHONDIR/rk512/__init__.py")
$(realpath "$work/root$PREFIX/$LIBDIR/$full")"
  [ "$loaded" = "$expected" ] || fail "the package's module and library: $loaded
not
$expected"
else
  echo "check_package: no python3 here; the module is not imported"
fi
# The package for /usr puts the module where Debian's system Python looks.
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "/usr/$PYTHONDIR" ||
    fail "/usr/$PYTHONDIR is not on the path of /usr/bin/python3: $(/usr/bin/python3 -c 'import sys; print(sys.path)')"
fi

# ---- maintainer scripts --------------------------------------------------------

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 0755"
  sh -n "$work/control/$script" || fail "$script is no valid sh"
done
grep -qxF "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
grep -qxF "$SYSCONFDIR/rk512/rk512.rc.example" "$work/control/conffiles" ||
  fail "the example is no conffile: $(cat "$work/control/conffiles" 2>&1)"
grep -qxF "librk512_client $RK512_SOVERSION rk512 (>= $RK512_VERSION)" "$work/control/shlibs" ||
  fail "shlibs: $(cat "$work/control/shlibs")"

# postinst with stand-ins on a PATH of their own, so that no real account is
# touched: getent answers from the "exists" list, the others log their call.
stubs="$work/stubs"
mkdir "$stubs"
for tool in groupadd useradd systemctl py3compile py3clean deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"$RK512_STUB_LOG"\n' "$tool" >"$stubs/$tool"
done
cat >"$stubs/getent" <<'STUB'
#!/bin/sh
for known in $RK512_STUB_EXISTS; do
  [ "$known" = "$1:$2" ] && exit 0
done
exit 2
STUB
chmod +x "$stubs"/*

# Rows: argument | accounts that exist | calls expected (groupadd, useradd).
rows=(
  "configure||groupadd useradd"
  "configure|group:rk512|useradd"
  "configure|group:rk512 passwd:rk512|"
  "abort-upgrade||"
)
for row in "${rows[@]}"; do
  IFS='|' read -r argument exists calls <<<"$row"
  log="$work/stub.log"
  : >"$log"
  RK512_STUB_LOG="$log" RK512_STUB_EXISTS="$exists" PATH="$stubs" \
    /bin/sh "$work/control/postinst" "$argument" || fail "postinst $argument ($exists) failed"
  made="$(awk '$1 == "groupadd" || $1 == "useradd" { print $1 }' "$log" | xargs)"
  [ "$made" = "$calls" ] || fail "postinst $argument with \"$exists\": called \"$made\", not \"$calls\""
done
# The user is a system account in the group, without a home or a login.
: >"$log"
RK512_STUB_LOG="$log" RK512_STUB_EXISTS="" PATH="$stubs" /bin/sh "$work/control/postinst" configure
grep -qxF "groupadd --system rk512" "$log" || fail "groupadd call: $(cat "$log")"
user_call="$(grep '^useradd ' "$log")"
for option in --system "--gid rk512" --no-create-home "--shell /usr/sbin/nologin"; do
  grep -qF -- "$option" <<<"$user_call" || fail "useradd without $option: $user_call"
done
[ "${user_call##* }" = rk512 ] || fail "useradd makes \"${user_call##* }\", not rk512"
# The module's byte code is made at configure and goes before the files do.
grep -qxF "py3compile -p rk512" "$log" || fail "postinst does not call py3compile: $(cat "$log")"
: >"$log"
RK512_STUB_LOG="$log" PATH="$stubs" /bin/sh "$work/control/prerm" remove || fail "prerm remove failed"
grep -qxF "py3clean -p rk512" "$log" || fail "prerm does not call py3clean: $(cat "$log")"

# postrm against a root of its own (DPKG_ROOT, as dpkg sets it for one), with
# the links systemctl enable makes to the package's unit, now gone; to an own
# copy of the unit; those systemctl link and enable make to the unit of a
# package for another prefix, gone too; and another package's.
# Rows: argument | what /etc/systemd/system/rk512_server@.service is | files left.
rows=(
  "remove|copy|rk512_server@.service wants/other@ttyS0.service wants/rk512_server@ttyUSB0.service"
  "purge|link|wants/other@ttyS0.service"
  "upgrade|link|rk512_server@.service rk512_server@ttyUSB0.service wants/other@ttyS0.service wants/rk512_server@ttyS0.service wants/rk512_server@ttyUSB0.service"
)
for row in "${rows[@]}"; do
  IFS='|' read -r argument own left <<<"$row"
  fake="$work/fake"
  rm -rf "$fake"
  units="$fake/etc/systemd/system"
  wants="$units/multi-user.target.wants"
  mkdir -p "$wants" "$fake/lib/systemd/system"
  ln -s /lib/systemd/system/rk512_server@.service "$wants/rk512_server@ttyS0.service"
  ln -s /lib/systemd/system/other@.service "$wants/other@ttyS0.service"
  if [ "$own" = copy ]; then
    : >"$units/rk512_server@.service"
    ln -s /etc/systemd/system/rk512_server@.service "$wants/rk512_server@ttyUSB0.service"
  else
    for name in rk512_server@.service rk512_server@ttyUSB0.service wants/rk512_server@ttyUSB0.service; do
      ln -s /opt/rk512/lib/systemd/system/rk512_server@.service "$units/${name/#wants/multi-user.target.wants}"
    done
  fi
  : >"$log"
  DPKG_ROOT="$fake" RK512_STUB_LOG="$log" PATH="$stubs:$PATH" /bin/sh "$work/control/postrm" "$argument" ||
    fail "postrm $argument failed"
  found="$(find "$units" ! -type d -printf '%P\n' | sed 's/^multi-user\.target\.wants/wants/' | sort | xargs)"
  [ "$found" = "$left" ] || fail "postrm $argument with an own $own left \"$found\", not \"$left\""
  if grep -q '^systemctl ' "$log"; then fail "postrm $argument under DPKG_ROOT called $(cat "$log")"; fi
  if [ "$argument" = purge ]; then
    grep -qxF "deb-systemd-helper purge rk512_server@ttyS0.service" "$log" ||
      fail "postrm purge does not purge the instance's record: $(cat "$log")"
  fi
done

echo "check_package: $(basename "$deb") with its files, fields, unit, Python module and maintainer scripts all right"
