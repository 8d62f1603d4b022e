# The test programs of the Windows build that cannot hold under Wine, by
# name, with the reason each is skipped. A program not named here is skipped
# only when its source still reaches for POSIX headers (the reason then names
# them); every other program, such as a new tests/platform/*_test.cpp written
# against the platform surface alone, is built and run.
set(tarnik_wine_skips
  # The Linux implementation of the platform layer, held against Linux itself.
  errors_test "checks the table from Linux error numbers (errno) of the Linux platform layer"
  pages_test "checks large-page advice through mmap and /proc/self/smaps"
  resolver_test "checks the Linux platform layer's resolver against inet_pton"
  select_test "checks the Linux platform layer's handle set against descriptors, signals and resource limits"
  socket_test "checks the Linux platform layer against Linux sockets, signals and fork"
  win32_test "makes thread start fail through a process limit in a forked child"
  # Processes and limits only Linux gives.
  startup_test "checks the start-up banner and exit paths in forked children"
  thread_test "makes thread start fail through a process limit in a forked child"
  log_test "checks log writes from forked children into shared descriptors"
  haproxy_replicas_test "starts haproxy, a Linux program, over Unix sockets and fork"
  service_manager_test "speaks a service manager's protocol over Unix datagram sockets and hands descriptors across fork"
  prometheus_scrape_test "starts the Prometheus server, a Linux program (Debian's prometheus package)"
  bad_client_test "fault test: reads the server's threads and descriptors in /proc"
  exhaustion_test "fault test: sets the server's open-file and address-space limits"
  allocation_faults_test "fault test: runs a build of the server whose C library allocator (glibc's malloc) and operator new are replaced to fail"
  many_connections_test "fault test: reads the server's threads and descriptors in /proc"
  soak_test "fault test: reads the server's memory, threads and descriptors in /proc")

set(tarnik_posix_header_regex
  "#include <(sys/[a-z/]+\\.h|unistd\\.h|poll\\.h|fcntl\\.h|signal\\.h|dirent\\.h|pthread\\.h|arpa/[a-z]+\\.h|netinet/[a-z]+\\.h)>")

# Sets out_var to why the test program of source is skipped under Wine, or to
# an empty string when it runs there.
function(tarnik_wine_skip_reason source out_var)
  get_filename_component(name ${source} NAME_WE)
  list(FIND tarnik_wine_skips ${name} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET tarnik_wine_skips ${at} reason)
    set(${out_var} "${reason}" PARENT_SCOPE)
    return()
  endif()
  # Which headers a source includes decides: look again when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} posix_includes REGEX "${tarnik_posix_header_regex}")
  if(posix_includes)
    string(REGEX REPLACE "#include " "" posix_includes "${posix_includes}")
    string(REPLACE ";" " " posix_includes "${posix_includes}")
    set(${out_var} "calls POSIX directly: ${posix_includes}" PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()
