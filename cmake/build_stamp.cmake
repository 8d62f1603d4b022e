# The banner names when the library was compiled. With SOURCE_DATE_EPOCH set
# (reproducible builds) that is the epoch's date and time in UTC, in the form
# the compiler's own __DATE__ and __TIME__ take ("Dec  4 2026", "09:05:01"),
# so two builds of one tree are byte-identical; otherwise the compiler's.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP tarnik_month "%b" UTC)
  string(TIMESTAMP tarnik_day "%d" UTC)
  string(TIMESTAMP tarnik_year "%Y" UTC)
  string(TIMESTAMP tarnik_time "%H:%M:%S" UTC)
  string(REGEX REPLACE "^0" " " tarnik_day "${tarnik_day}")
  set(TARNIK_COMPILE_DATE "\"${tarnik_month} ${tarnik_day} ${tarnik_year}\"")
  set(TARNIK_COMPILE_TIME "\"${tarnik_time}\"")
else()
  set(TARNIK_COMPILE_DATE "__DATE__")
  set(TARNIK_COMPILE_TIME "__TIME__")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_stamp.h.in
               ${PROJECT_BINARY_DIR}/private/runtime/build_stamp.h @ONLY)
