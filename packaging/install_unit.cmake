# Writes the service unit at install time, so that it names the programs and
# the configuration under the prefix actually installed to (cmake --install
# --prefix, cpack), not the one configured; and makes that configuration
# directory, with the example rc-file in it.
set(rk512_prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${RK512_BINDIR}")
  set(RK512_UNIT_BINDIR "${RK512_BINDIR}")
else()
  set(RK512_UNIT_BINDIR "${rk512_prefix}/${RK512_BINDIR}")
endif()
if(IS_ABSOLUTE "${RK512_SBINDIR}")
  set(RK512_UNIT_SBINDIR "${RK512_SBINDIR}")
else()
  set(RK512_UNIT_SBINDIR "${rk512_prefix}/${RK512_SBINDIR}")
endif()
# As GNUInstallDirs places the configuration: /etc for /usr, /etc/opt/P for /opt/P.
if(IS_ABSOLUTE "${RK512_SYSCONFDIR}")
  set(RK512_UNIT_SYSCONFDIR "${RK512_SYSCONFDIR}")
elseif(rk512_prefix STREQUAL "/usr")
  set(RK512_UNIT_SYSCONFDIR "/etc")
elseif(rk512_prefix MATCHES "^/opt/")
  set(RK512_UNIT_SYSCONFDIR "/etc${rk512_prefix}")
else()
  set(RK512_UNIT_SYSCONFDIR "${rk512_prefix}/${RK512_SYSCONFDIR}")
endif()
# A file of its own for each destination, so that installs to two places at
# once (cpack beside cmake --install) never take each other's.
string(MD5 rk512_destination "$ENV{DESTDIR}${rk512_prefix}")
get_filename_component(rk512_unit_name "${RK512_UNIT_SOURCE}" NAME)
string(REGEX REPLACE "\\.in$" "" rk512_unit_name "${rk512_unit_name}")
set(rk512_unit "${RK512_UNIT_WORK}/${rk512_destination}/${rk512_unit_name}")
configure_file("${RK512_UNIT_SOURCE}" "${rk512_unit}" @ONLY)
file(INSTALL DESTINATION "${rk512_prefix}/${RK512_UNITDIR}" TYPE FILE FILES "${rk512_unit}")

# The unit reads LINE.rc from here; the example waits to be copied.
file(INSTALL DESTINATION "${RK512_UNIT_SYSCONFDIR}/rk512" TYPE FILE FILES "${RK512_RC_EXAMPLE}")
