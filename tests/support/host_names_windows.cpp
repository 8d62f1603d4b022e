// The Windows build's tests run under Wine, whose socket library hands name
// lookups to the Linux host's resolver: its files, seen through Wine's drive
// for the root folder. Where they cannot be read (on Windows itself), every
// lookup counts as one that could reach a name server.
#include "support/host_names.h"

namespace testsupport {

std::string resolverOrderFile() { return "Z:\\etc\\nsswitch.conf"; }

std::string hostsFile() { return "Z:\\etc\\hosts"; }

}  // namespace testsupport
