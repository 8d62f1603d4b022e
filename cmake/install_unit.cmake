# Run by the install, before a unit is copied: writes woeid-server.service
# (or the template woeid-server@.service) from its .in file, with ExecStart
# naming the server in the install's bin folder. CMAKE_INSTALL_PREFIX is the install's own here (without DESTDIR);
# the install rules set TARNIK_UNIT_TEMPLATE, TARNIK_UNIT_FILE and
# TARNIK_UNIT_BINDIR first.
if(IS_ABSOLUTE "${TARNIK_UNIT_BINDIR}")
  set(TARNIK_SERVER_PROGRAM "${TARNIK_UNIT_BINDIR}/woeid-server")
else()
  set(TARNIK_SERVER_PROGRAM "${CMAKE_INSTALL_PREFIX}/${TARNIK_UNIT_BINDIR}/woeid-server")
endif()
configure_file("${TARNIK_UNIT_TEMPLATE}" "${TARNIK_UNIT_FILE}" @ONLY)
