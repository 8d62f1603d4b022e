# Install rules: the library (static, or shared with BUILD_SHARED_LIBS) with its public headers under
# include/tarnik/, a CMake package (find_package(tarnik CONFIG) gives
# tarnik::tarnik), a pkg-config file, the programs and their man pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnik
    CACHE STRING "Where the CMake package of tarnik is installed, relative to the prefix")
set(TARNIK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Where tarnik.pc is installed, relative to the prefix")

# Installed, the headers stand in include/tarnik/ as they do in the source
# tree, so that <tarnik/tarnik.h> works the same in the tree and installed,
# with include/ as the one include directory of users.
target_include_directories(tarnik PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS tarnik EXPORT tarnikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers only: the umbrella, the socket layer with its records, the
# runtime, and the generated version and export mark. The platform surface
# stays private.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarnik DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/tarnik/version.h
  ${PROJECT_BINARY_DIR}/include/tarnik/export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnik)

# The CMake package.
install(EXPORT tarnikTargets NAMESPACE tarnik:: DESTINATION ${TARNIK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarnikConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarnikConfig.cmake
  INSTALL_DESTINATION ${TARNIK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarnikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnikConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tarnikConfigVersion.cmake
  DESTINATION ${TARNIK_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place, so that an install
# with `cmake --install --prefix` elsewhere needs no reconfiguration.
function(tarnik_pkgconfig_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${TARNIK_INSTALL_PKGCONFIGDIR}")
  set(TARNIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH tarnik_pc_up "/prefix/${TARNIK_INSTALL_PKGCONFIGDIR}" "/prefix")
  string(REGEX REPLACE "/$" "" tarnik_pc_up "${tarnik_pc_up}")
  set(TARNIK_PC_PREFIX "\${pcfiledir}/${tarnik_pc_up}")
endif()
# The system's libraries the library links (the socket library on Windows):
# a static library needs its users to link them too, with or without
# --static, as the CMake package's target does; a shared one has linked
# them itself, so they are private to it.
set(tarnik_pc_system_libraries "")
foreach(library ${tarnik_platform_libraries})
  string(APPEND tarnik_pc_system_libraries " -l${library}")
endforeach()
if(BUILD_SHARED_LIBS)
  set(TARNIK_PC_LIBS "")
  if(tarnik_pc_system_libraries)
    set(TARNIK_PC_LIBS_PRIVATE "\nLibs.private:${tarnik_pc_system_libraries}")
  endif()
else()
  set(TARNIK_PC_LIBS "${tarnik_pc_system_libraries}")
  set(TARNIK_PC_LIBS_PRIVATE "")
endif()
tarnik_pkgconfig_path(TARNIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
tarnik_pkgconfig_path(TARNIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnik.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarnik.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnik.pc DESTINATION ${TARNIK_INSTALL_PKGCONFIGDIR})

# The programs and their manual pages.
if(TARGET woeid-server)
  install(TARGETS woeid-server woeid-query RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/woeid-server.1 ${PROJECT_SOURCE_DIR}/man/woeid-query.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The server's systemd unit, naming the server where it is installed. The
# prefix is known only when installing (cmake --install --prefix may name
# another than the configured one), so the unit is written then; a staged
# install (DESTDIR) names the final place, as a package needs.
if(TARGET woeid-server AND NOT WIN32)
  set(TARNIK_INSTALL_SYSTEMDUNITDIR lib/systemd/system
      CACHE STRING "Where woeid-server.service is installed, relative to the prefix")
  # The unit of one server, and the template of several replicas on one host.
  foreach(unit woeid-server.service woeid-server@.service)
    set(tarnik_unit ${PROJECT_BINARY_DIR}/deploy/${unit})
    install(CODE "set(TARNIK_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/deploy/${unit}.in\")
      set(TARNIK_UNIT_FILE \"${tarnik_unit}\")
      set(TARNIK_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
    install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake)
    install(FILES ${tarnik_unit} DESTINATION ${TARNIK_INSTALL_SYSTEMDUNITDIR})
  endforeach()
  # The port held by systemd, for woeid-server.service (socket activation).
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/woeid-server.socket
    DESTINATION ${TARNIK_INSTALL_SYSTEMDUNITDIR})
endif()
