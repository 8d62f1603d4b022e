/*
 * Gives the usual Linux paths of the resolver's two files.
 */
#include "support/host_names.h"

namespace testsupport {

std::string resolverOrderFile() { return "/etc/nsswitch.conf"; }

std::string hostsFile() { return "/etc/hosts"; }

}  // namespace testsupport
