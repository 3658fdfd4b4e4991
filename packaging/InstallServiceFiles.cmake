# Installs the files of the service that name installed paths: the systemd unit
# (its ExecStart names the daemon and the configuration), the configuration, the
# logrotate file and the sysusers.d and tmpfiles.d entries. Run at install time
# (install(CODE) in CMakeLists.txt includes it), so the paths in the unit follow
# the prefix the install is made for: `cmake --install --prefix P` gives a unit
# that starts P/sbin/corvaned, a package built for /usr one that starts
# /usr/sbin/corvaned.
#
# Inputs, set by the caller: CORVANE_PACKAGING_SOURCE_DIR, CORVANE_PACKAGING_BINARY_DIR
# and the directories CORVANE_SBINDIR, CORVANE_SYSCONFDIR, CORVANE_UNITDIR,
# CORVANE_SYSUSERSDIR, CORVANE_TMPFILESDIR (each relative to the prefix or absolute).

# The directory as installed: an absolute one as it is; the configuration
# directory "etc" of the prefix /usr is /etc (as GNUInstallDirs has it);
# any other relative to the prefix.
function(corvane_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(full "/etc")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

corvane_installed_dir(sbindir "${CORVANE_SBINDIR}")
corvane_installed_dir(sysconfdir "${CORVANE_SYSCONFDIR}")
corvane_installed_dir(unitdir "${CORVANE_UNITDIR}")
corvane_installed_dir(sysusersdir "${CORVANE_SYSUSERSDIR}")
corvane_installed_dir(tmpfilesdir "${CORVANE_TMPFILESDIR}")

set(src "${CORVANE_PACKAGING_SOURCE_DIR}")
set(generated "${CORVANE_PACKAGING_BINARY_DIR}/installed")
set(CORVANE_SBINDIR "${sbindir}")
set(CORVANE_CONFIG "${sysconfdir}/corvane/corvane.conf")
configure_file("${src}/corvaned.service.in" "${generated}/corvaned.service" @ONLY)

file(INSTALL "${generated}/corvaned.service" DESTINATION "${unitdir}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${src}/corvane.sysusers" DESTINATION "${sysusersdir}" RENAME corvane.conf
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${src}/corvane.tmpfiles" DESTINATION "${tmpfilesdir}" RENAME corvane.conf
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${src}/corvane.logrotate" DESTINATION "${sysconfdir}/logrotate.d" RENAME corvane
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An installed configuration that differs from the shipped one was edited by
# its operator: it stays, and the shipped one is put next to it.
set(config "$ENV{DESTDIR}${sysconfdir}/corvane/corvane.conf")
set(config_name corvane.conf)
if(EXISTS "${config}")
  file(SHA256 "${config}" installed_hash)
  file(SHA256 "${src}/corvane.conf" shipped_hash)
  if(NOT installed_hash STREQUAL shipped_hash)
    set(config_name corvane.conf.dist)
    message(STATUS "Keeping the edited ${sysconfdir}/corvane/corvane.conf; "
      "the shipped configuration is ${sysconfdir}/corvane/corvane.conf.dist")
  endif()
endif()
file(INSTALL "${src}/corvane.conf" DESTINATION "${sysconfdir}/corvane" RENAME ${config_name}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
