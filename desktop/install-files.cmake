# Runs at install time: writes the menu entry and the polkit action with the
# absolute path of the installed executable, wherever the prefix is.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# pkexec matches the action by the executable's real path, which is also
# what the program passes when it relaunches itself.
if("$ENV{DESTDIR}" STREQUAL "")
  file(REAL_PATH "${CMAKE_INSTALL_PREFIX}" _prefix)
else()
  get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
endif()
if(DUDIRID_BIN_DIR STREQUAL ".")
  set(DUDIRID_EXE "${_prefix}/dudirid")
else()
  set(DUDIRID_EXE "${_prefix}/${DUDIRID_BIN_DIR}/dudirid")
endif()
# The menu entry's Exec line quotes the path; inside quotes, backslash, double
# quote, backquote and dollar sign take a backslash.
string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" DUDIRID_EXE_QUOTED "${DUDIRID_EXE}")
set(DUDIRID_EXE_XML "${DUDIRID_EXE}")
string(REPLACE "&" "&amp;" DUDIRID_EXE_XML "${DUDIRID_EXE_XML}")
string(REPLACE "<" "&lt;" DUDIRID_EXE_XML "${DUDIRID_EXE_XML}")
string(REPLACE ">" "&gt;" DUDIRID_EXE_XML "${DUDIRID_EXE_XML}")
configure_file("${DUDIRID_DESKTOP_DIR}/dudirid.desktop.in"
  "${_root}/share/applications/dudirid.desktop" @ONLY)
configure_file("${DUDIRID_DESKTOP_DIR}/org.dudirid.run-as-root.policy.in"
  "${_root}/share/polkit-1/actions/org.dudirid.run-as-root.policy" @ONLY)
message(STATUS "Installing: ${_root}/share/applications/dudirid.desktop")
message(STATUS "Installing: ${_root}/share/polkit-1/actions/org.dudirid.run-as-root.policy")
