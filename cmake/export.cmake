# tarnik/export.h: TARNIK_API marks what the library offers, TARNIK_INTERNAL
# the non-public members of a class that is marked as a whole (for its type
# information, which a derived class of a program needs). A shared build
# exports the API (visibility, or dllexport and dllimport on Windows); a
# static build needs no mark on Windows. The header is generated for the
# kind of library built, so an installed header always matches its library.
if(BUILD_SHARED_LIBS AND WIN32)
  set(TARNIK_API_BUILDING "__declspec(dllexport)")
  set(TARNIK_API_USING "__declspec(dllimport)")
elseif(WIN32)
  set(TARNIK_API_BUILDING "")
  set(TARNIK_API_USING "")
else()
  set(TARNIK_API_BUILDING "__attribute__((visibility(\"default\")))")
  set(TARNIK_API_USING "${TARNIK_API_BUILDING}")
endif()
# Windows' export tables have no hidden members: there a class marked as a
# whole exports them all.
if(WIN32)
  set(TARNIK_INTERNAL_MARK "")
else()
  set(TARNIK_INTERNAL_MARK "__attribute__((visibility(\"hidden\")))")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/export.h.in ${PROJECT_BINARY_DIR}/include/tarnik/export.h @ONLY)
