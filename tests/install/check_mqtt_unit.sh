#!/usr/bin/env bash
# The MQTT bridge's unit rk512_mqtt@.service as installed: `cmake --install`
# into a temporary prefix, the unit checked key by key within its section,
# its sandbox rated by systemd-analyze security (at most 4, as the server's)
# and the unit verified, where systemd-analyze exists; the example
# configuration installed and accepted by the installed program.
#
# Settings from the environment (set by CTest): CMAKE, RK512_BUILD_DIR,
# BINDIR, SYSCONFDIR, MANDIR, DOCDIR, UNITDIR (relative to the prefix).
set -euo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/rk512mqttunit.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_mqtt_unit: $*" >&2
  exit 1
}

stage="$work/stage"
"$CMAKE" --install "$RK512_BUILD_DIR" --prefix "$stage" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
unit="$stage/$UNITDIR/rk512_mqtt@.service"
for f in "$unit" "$stage/$BINDIR/rk512_mqtt" "$stage/$MANDIR/man1/rk512_mqtt.1" \
  "$stage/$DOCDIR/rk512_mqtt.toml.example"; do
  [ -f "$f" ] || fail "not installed: ${f#$stage/}"
done
"$stage/$BINDIR/rk512_mqtt" --check "$stage/$DOCDIR/rk512_mqtt.toml.example" >/dev/null ||
  fail "the installed example configuration is refused"

settings="$(awk '
  /^[ \t]*([#;]|$)/ { next }
  /^\[/ { section = $0; next }
  { print section " " $0 }' "$unit")"
sysconfdir="$stage/$SYSCONFDIR"
expected=(
  "[Unit] Documentation=man:rk512_mqtt(1)"
  "[Unit] Wants=rk512_server@%i.service network-online.target"
  "[Unit] After=rk512_server@%i.service network-online.target"
  "[Service] ExecStart=$stage/$BINDIR/rk512_mqtt $sysconfdir/rk512/%i.mqtt.toml"
  "[Service] User=rk512"
  "[Service] Group=rk512"
  "[Service] Restart=on-failure"
  "[Service] RestartPreventExitStatus=2"
  "[Service] PrivateDevices=yes"
  "[Service] ProtectSystem=strict"
  "[Service] RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"
  "[Service] SystemCallFilter=@system-service @ipc"
  "[Install] WantedBy=multi-user.target"
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" <<<"$settings" || fail "lacks \"$line\"; it has:
$settings"
done
# The segment lives in the host's IPC namespace, the broker on the network.
for unwanted in "PrivateIPC=yes" "RemoveIPC=yes" "PrivateNetwork=yes"; do
  if grep -qF -- "$unwanted" <<<"$settings"; then fail "must not have $unwanted"; fi
done

if ! command -v systemd-analyze >/dev/null; then
  echo "check_mqtt_unit: no systemd-analyze here; the unit is checked as text only"
  exit 0
fi
dir="$work/units"
mkdir "$dir"
cp "$unit" "$dir/"
if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
  rating="$(systemd-analyze security --offline=true --no-pager "$dir/rk512_mqtt@ttyS0.service" 2>&1)" ||
    true
  exposure="$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9]+\.[0-9]+) .*/\1/p' <<<"$rating")"
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $rating"
  echo "check_mqtt_unit: systemd-analyze security rates the unit's exposure $exposure (at most 4)"
  if awk -v e="$exposure" 'BEGIN { exit !(e > 4) }'; then
    fail "exposure $exposure is above 4:
$(grep -E '^(✗|-) ' <<<"$rating")"
  fi
fi
man_check=(--man=yes)
command -v man >/dev/null || man_check=(--man=no)
# The server's unit beside it, for the ordering and Wants= to resolve.
cp "$stage/$UNITDIR/rk512_server@.service" "$dir/"
if ! out="$(MANPATH="$stage/$MANDIR" systemd-analyze verify "${man_check[@]}" \
  "$dir/rk512_mqtt@ttyS0.service" 2>&1)" || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
echo "check_mqtt_unit: rk512_mqtt@.service installed, sandboxed and verified"
