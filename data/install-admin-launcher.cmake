# Run by `cmake --install` (and so by `make install` and the package build):
# writes the administrator's launcher, the script it runs (which runs pkexec
# and stays its parent) and its polkit action with the absolute paths of the
# program and the script as installed now, and installs them.
#
# pkexec finds its action by the path it is asked to run, so the launcher's
# Exec line and the action's org.freedesktop.policykit.exec.path must name the
# same file: the program below the prefix of this install, which
# `cmake --install --prefix` may have changed since configuring.
# polkit reads actions from /usr/share/polkit-1/actions only; installed below
# another prefix (/usr/local), the action is there for the administrator to
# link into that directory.
foreach(kind BINDIR DATADIR LIBEXECDIR)
  if(IS_ABSOLUTE "${QUORVANE_${kind}}")
    set(${kind} "${QUORVANE_${kind}}")
  else()
    set(${kind} "${CMAKE_INSTALL_PREFIX}/${QUORVANE_${kind}}")
  endif()
endforeach()
set(QUORVANE_PROGRAM "${BINDIR}/quorvane")
set(QUORVANE_PKEXEC_SCRIPT "${LIBEXECDIR}/quorvane/quorvane-pkexec")
set(written "${QUORVANE_DATA_BINARY_DIR}/installed")
configure_file("${QUORVANE_DATA_SOURCE_DIR}/quorvane-admin.desktop.in"
               "${written}/quorvane-admin.desktop" @ONLY)
configure_file("${QUORVANE_DATA_SOURCE_DIR}/quorvane-pkexec.in"
               "${written}/quorvane-pkexec" @ONLY)
configure_file("${QUORVANE_DATA_SOURCE_DIR}/${QUORVANE_APP_ID}.policy.in"
               "${written}/${QUORVANE_APP_ID}.policy" @ONLY)
file(INSTALL "${written}/quorvane-admin.desktop" DESTINATION "${DATADIR}/applications")
file(INSTALL "${written}/${QUORVANE_APP_ID}.policy" DESTINATION "${DATADIR}/polkit-1/actions")
file(INSTALL "${written}/quorvane-pkexec" DESTINATION "${LIBEXECDIR}/quorvane"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
