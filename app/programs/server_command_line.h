// The server's command line: long options anywhere, their values after '='
// or as the next argument, any unambiguous beginning of an option's name,
// "--" to end them; the first argument that does not begin with "--" is the
// port, so that "woeid-server 7010" keeps working.
#pragma once

#include <string>

#include "app/serving/server_options.h"

// Exit status of a command line that cannot be used.
constexpr int kUsageStatus = 2;

// The usage text --help prints.
extern const char* const kServerUsage;

// A decimal number from 0 to 65535 with nothing before or after it.
bool parsePort(const char* text, int& port);

// Reads the arguments into options. 0 when they are usable; otherwise puts
// what is wrong, the first thing in the line's order, into problem (one line
// without the program's name or a line end) and answers the exit status
// (kUsageStatus). Further arguments after the port are ignored, as they
// always were.
int readServerOptions(int argc, const char* const* argv, ServerOptions& options,
                      std::string& problem);

// readServerOptions, saying what is wrong on standard error.
int parseServerOptions(int argc, const char* const* argv, ServerOptions& options);
