#!/bin/sh
# Checks the dynamic symbols of the shared client library.
#   check_exports.sh exports LIBRARY         the public names, and only they, are exported
#   check_exports.sh soname LIBRARY SONAME   the library carries that soname
set -u
mode=$1
library=$2

public_names='
rk512m_open_shm rk512m_close_shm print_stru getserver
rk512m_open_auftr rk512m_close_auftr
rkm_write rkm_write_prio rkm_write_strt rkm_write_prio_strt
rkm_fetch rkm_fetch_prio rkm_fetch_strt rkm_fetch_prio_strt
rkm_poll rkm_control rk_errortext clinit_result
debug shm_size shm_auftr_blocks_anz shm_data_size
'
# Internal names an application might define for itself.
hidden_names='print nap timer_set timer_read timer_wait nap_exit'

is_public() {
  for name in $public_names; do
    [ "$1" = "$name" ] && return 0
  done
  return 1
}

check_exports() {
  # Sanitizer builds add instrumentation symbols of their own.
  exported=$(nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); print $3 }' |
    grep -v -e '^__asan' -e '^__odr_asan' -e '^__ubsan' -e '^$') || true
  status=0
  for symbol in $exported; do
    if ! is_public "$symbol"; then
      echo "exported but not public: $symbol"
      status=1
    fi
  done
  for name in $public_names; do
    if ! printf '%s\n' $exported | grep -qx "$name"; then
      echo "public name not exported: $name"
      status=1
    fi
  done
  for name in $hidden_names; do
    if printf '%s\n' $exported | grep -qx "$name"; then
      echo "internal name exported: $name"
      status=1
    fi
  done
  [ $status -eq 0 ] && echo "exports: $(printf '%s\n' $exported | wc -l) public names, nothing else"
  return $status
}

check_soname() {
  expected=$1
  found=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  if [ "$found" != "$expected" ]; then
    echo "soname is '$found', expected '$expected'"
    return 1
  fi
  echo "soname: $found"
}

case $mode in
  exports) check_exports ;;
  soname) check_soname "$3" ;;
  *) echo "unknown mode: $mode"; exit 2 ;;
esac
