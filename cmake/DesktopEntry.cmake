# Runs at install time: writes the desktop entry for the prefix of this install. Exec names the
# installed program by its absolute path, because KWin grants the protocols the entry lists only
# to the executable that Exec resolves to. DESTDIR only stages the files and stays out of it.
# Set by the install code before: SPRECHWERK_DESKTOP_TEMPLATE, SPRECHWERK_DESKTOP_FILE and
# SPRECHWERK_BINDIR (absolute, or relative to the prefix).
set(program "${SPRECHWERK_BINDIR}/sprechwerk")
if(NOT IS_ABSOLUTE "${SPRECHWERK_BINDIR}")
  set(program "${CMAKE_INSTALL_PREFIX}/${SPRECHWERK_BINDIR}/sprechwerk")
endif()
string(ASCII 1 first_control)
string(ASCII 31 last_control)
string(ASCII 127 delete)
if(program MATCHES "[${first_control}-${last_control}${delete}]")
  message(FATAL_ERROR "Der Installationspfad ${program} enthält Steuerzeichen und passt in keinen Desktop-Eintrag.")
endif()

# One quoted argument: inside the quotes, the characters " ` $ and \ are escaped with a
# backslash. On top come the Exec key's own string escapes: every backslash is written twice,
# and a per cent sign, which would start a field code, as %%.
set(backslash "\\")
string(REPLACE "${backslash}" "${backslash}${backslash}" exec "${program}")
string(REGEX REPLACE "([\"`$])" "${backslash}${backslash}\\1" exec "${exec}")
string(REPLACE "${backslash}" "${backslash}${backslash}" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(SPRECHWERK_EXEC "\"${exec}\"")
configure_file("${SPRECHWERK_DESKTOP_TEMPLATE}" "${SPRECHWERK_DESKTOP_FILE}" @ONLY)
