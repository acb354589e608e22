#!/usr/bin/env bash
# Checks the service unit rk512_server@.service as text, key by key within its
# section, and with systemd-analyze verify where that exists and the unit's
# program is there to be verified (CI has no running systemd).
#
#   check_unit.sh UNIT SBINDIR SYSCONFDIR [MANPATH]
#
# SBINDIR and SYSCONFDIR are the directories the unit must name; with
# MANPATH, where the server's page is installed, the unit is verified too.
set -euo pipefail
unit=$1 sbindir=$2 sysconfdir=$3 manpath=${4:-}

fail() {
  echo "check_unit: $unit: $*" >&2
  exit 1
}
[ -f "$unit" ] || fail "missing"

# Every setting as "[Section] Key=Value", comments and blank lines left out.
settings="$(awk '
  /^[ \t]*([#;]|$)/ { next }
  /^\[/ { section = $0; next }
  { print section " " $0 }' "$unit")"

expected=(
  "[Unit] Documentation=man:rk512_server(8)"
  "[Service] Type=notify"
  "[Service] ExecStart=$sbindir/rk512_server \$RK512_SERVER_OPTIONS $sysconfdir/rk512/%i.rc"
  "[Service] EnvironmentFile=-$sysconfdir/rk512/%i.env"
  "[Service] User=rk512"
  "[Service] Group=rk512"
  "[Service] Restart=on-failure"
  "[Service] RestartPreventExitStatus=2"
  "[Install] WantedBy=multi-user.target"
  # The sandbox leaves the server what its work needs: the serial devices,
  # sockets for the readiness notification and a tcp: line, the calls of
  # System V shared memory, and places for a pidfile and a trace.
  "[Service] DevicePolicy=closed"
  "[Service] DeviceAllow=char-ttyS rw"
  "[Service] DeviceAllow=char-ttyUSB rw"
  "[Service] DeviceAllow=char-ttyACM rw"
  "[Service] DeviceAllow=char-pts rw"
  "[Service] RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"
  "[Service] SystemCallFilter=@system-service @ipc"
  "[Service] SystemCallErrorNumber=EPERM"
  "[Service] RuntimeDirectory=rk512"
  "[Service] RuntimeDirectoryPreserve=yes"
  "[Service] LogsDirectory=rk512"
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" <<<"$settings" || fail "lacks \"$line\"; it has:
$settings"
done
# The server stays in the foreground and readiness comes by notification:
# nothing may fork it away or wait for a pidfile.
# Nor may the sandbox take what the server's work needs: the host's IPC
# namespace (shared with the clients), the devices, the network.
for unwanted in "PIDFile=" "Type=forking" "--pidfile" "--simulate" "RemoveIPC=yes" "PrivateIPC=yes" \
  "PrivateDevices=yes" "PrivateNetwork=yes"; do
  if grep -qF -- "$unwanted" <<<"$settings"; then fail "must not have $unwanted"; fi
done
# Each key once: a second ExecStart= or Type= would be a different unit. The
# lists DeviceAllow= and SystemCallFilter= add up and may come more than once.
duplicates="$(sed 's/=.*//' <<<"$settings" | grep -vxE '\[Service\] (DeviceAllow|SystemCallFilter)' |
  sort | uniq -d)"
[ -z "$duplicates" ] || fail "keys set twice: $duplicates"

# The exposure that systemd-analyze rates, 0 (sandboxed) to 10 (every door
# open), at most 4. --offline (systemd 250 on) rates a unit file without a
# running service manager.
max_exposure=4
if ! command -v systemd-analyze >/dev/null; then
  echo "check_unit: no systemd-analyze here; the unit's exposure is not rated"
elif ! systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
  echo "check_unit: systemd-analyze $(systemd-analyze --version | awk 'NR == 1 { print $2 }') lacks security --offline; the unit's exposure is not rated"
else
  rate_dir="$(mktemp -d "${TMPDIR:-/tmp}/rk512rate.XXXXXX")"
  cp "$unit" "$rate_dir/"
  rating="$(systemd-analyze security --offline=true --no-pager \
    "$rate_dir/rk512_server@ttyS0.service" 2>&1)" || true
  rm -rf "$rate_dir"
  exposure="$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9]+\.[0-9]+) .*/\1/p' <<<"$rating")"
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $rating"
  echo "check_unit: systemd-analyze security rates the unit's exposure $exposure (at most $max_exposure)"
  if awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e > max) }'; then
    fail "exposure $exposure is above $max_exposure:
$(grep -E '^(✗|-) ' <<<"$rating")"
  fi
fi

if [ -n "$manpath" ]; then
  if command -v systemd-analyze >/dev/null; then
    # verify takes an instance of the template from the template's directory;
    # it reports doubtful settings on standard error yet exits 0.
    dir="$(mktemp -d "${TMPDIR:-/tmp}/rk512unit.XXXXXX")"
    trap 'rm -rf "$dir"' EXIT
    cp "$unit" "$dir/"
    # It looks up the Documentation= page with man, where man exists.
    man_check=(--man=yes)
    command -v man >/dev/null || man_check=(--man=no)
    if ! out="$(MANPATH="$manpath" systemd-analyze verify "${man_check[@]}" \
      "$dir/rk512_server@ttyS0.service" 2>&1)" ||
      [ -n "$out" ]; then
      fail "systemd-analyze verify: $out"
    fi
  else
    echo "check_unit: no systemd-analyze here; the unit is checked as text only"
  fi
fi
