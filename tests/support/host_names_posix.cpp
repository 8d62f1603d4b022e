#include "support/host_names.h"

#include <unistd.h>

namespace testsupport {

std::string machineName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

std::string resolverOrderFile() { return "/etc/nsswitch.conf"; }

std::string hostsFile() { return "/etc/hosts"; }

}  // namespace testsupport
