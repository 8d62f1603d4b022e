// The Windows build's tests run under Wine, whose socket library hands name
// lookups to the Linux host's resolver: its files, seen through Wine's drive
// for the root folder. Where they cannot be read (on Windows itself), every
// lookup counts as one that could reach a name server.
#include "support/host_names.h"
#include "support/system_windows.h"

namespace testsupport {

// The socket library's name of the machine (the host's, under Wine), as the
// lookups take it; the test programs have the library started.
std::string machineName() {
    char name[256] = {};
    return ::gethostname(name, static_cast<int>(sizeof name) - 1) == 0 ? std::string(name)
                                                                       : std::string();
}

std::string resolverOrderFile() { return "Z:\\etc\\nsswitch.conf"; }

std::string hostsFile() { return "Z:\\etc\\hosts"; }

}  // namespace testsupport
