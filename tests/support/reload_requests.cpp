/*
 * Replaces the list before sending the request, so the reload finds the new one.
 */
#include "support/reload_requests.h"

namespace testsupport {

bool reloadWithList(const RunningServer& server, const std::string& list) {
    return server.process != nullptr && server.dir.replaceList(list) &&
           sendReloadRequest(server.process->pid());
}

}  // namespace testsupport
