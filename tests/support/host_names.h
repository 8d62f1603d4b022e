// Whether a name lookup stays on this machine, told before it is made. A
// test never asks a name server: one that resolves a name does so only when
// this machine's own files answer the lookup, and is skipped with the reason
// otherwise. Nothing here asks the resolver; the files are read directly.
#pragma once

#include <string>

namespace testsupport {

// Why a lookup of the name for an IPv4 address could reach a name server;
// empty when the hosts file answers it: the system reads that file before
// any other source of names, and it gives the name an IPv4 address.
std::string whyLookupNotLocal(const std::string& name);

// The same, and empty only when the hosts file gives the name 127.0.0.1
// and no other IPv4 address: a connection to the name then reaches the
// tests' listeners on 127.0.0.1 and nothing else.
std::string whyLookupNotLocalLoopback(const std::string& name);

// The same for the reverse lookup of an IPv4 address in dotted form: empty
// when the hosts file names the address.
std::string whyReverseLookupNotLocal(const std::string& dotted);

// The same for a lookup of this machine's own name (as gethostname gives
// it), which programs such as the Prometheus server make as they start.
std::string whyOwnNameLookupNotLocal();

// The system's part: this machine's name (empty when it gives none), and
// where the resolver that the library's lookups go
// through keeps the order of its sources and its hosts file.
std::string machineName();
std::string resolverOrderFile();
std::string hostsFile();

}  // namespace testsupport
