# Runs at install time: writes the desktop entry for the prefix of this install. Exec names the
# installed program by its absolute path, because KWin grants the protocols the entry lists only
# to the executable that Exec resolves to. DESTDIR only stages the files and stays out of it.
# Set by the install code before: SPRECHWERK_DESKTOP_TEMPLATE, SPRECHWERK_DESKTOP_FILE and
# SPRECHWERK_BINDIR (absolute, or relative to the prefix). Its own variables start with _sw_.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
set(_sw_program "${SPRECHWERK_BINDIR}/sprechwerk")
if(NOT IS_ABSOLUTE "${SPRECHWERK_BINDIR}")
  set(_sw_program "${CMAKE_INSTALL_PREFIX}/${SPRECHWERK_BINDIR}/sprechwerk")
endif()
string(ASCII 1 _sw_first)
string(ASCII 31 _sw_last)
string(ASCII 127 _sw_delete)
if(_sw_program MATCHES "[${_sw_first}-${_sw_last}${_sw_delete}]")
  message(FATAL_ERROR "Der Installationspfad ${_sw_program} enthält Steuerzeichen und passt in keinen Desktop-Eintrag.")
endif()

# One quoted argument: inside the quotes, the characters " ` $ and \ are escaped with a
# backslash. On top come the Exec key's own string escapes: every backslash is written twice,
# and a per cent sign, which would start a field code, as %%.
set(_sw_backslash "\\")
string(REPLACE "${_sw_backslash}" "${_sw_backslash}${_sw_backslash}" _sw_exec "${_sw_program}")
string(REGEX REPLACE "([\"`$])" "${_sw_backslash}${_sw_backslash}\\1" _sw_exec "${_sw_exec}")
string(REPLACE "${_sw_backslash}" "${_sw_backslash}${_sw_backslash}" _sw_exec "${_sw_exec}")
string(REPLACE "%" "%%" _sw_exec "${_sw_exec}")
set(SPRECHWERK_EXEC "\"${_sw_exec}\"")
configure_file("${SPRECHWERK_DESKTOP_TEMPLATE}" "${SPRECHWERK_DESKTOP_FILE}" @ONLY)
# The install script runs in one scope: nothing of this one stays behind in it (a variable named
# like a component would change the component checks that follow).
unset(SPRECHWERK_EXEC)
foreach(_sw_name _sw_program _sw_first _sw_last _sw_delete _sw_backslash _sw_exec)
  unset(${_sw_name})
endforeach()
unset(_sw_name)
cmake_policy(POP)
