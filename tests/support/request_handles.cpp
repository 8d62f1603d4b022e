/*
 * Wraps the process's stop or reload handle as the single entry of the library's multi-socket wait
 * and reports whether it turned readable.
 */
#include "support/request_handles.h"

#include "tarnik/net/socket_base.h"
#include "tarnik/runtime/process.h"

namespace testsupport {

namespace {

// A handle of the process's as an entry of the multi-socket wait.
class RequestEntry : public TARNIKnet_socketbase_c {
public:
    explicit RequestEntry(int (*handle)()) : handle_(handle) {}
    int socketHandle() override { return handle_(); }

private:
    int (*handle_)();
};

bool readable(int (*handle)(), long seconds) {
    // Without a positive handle it answers at once instead of waiting out the timeout.
    if (handle() <= 0) {
        return false;
    }
    RequestEntry entry(handle);
    TARNIKnet_socketbase_c* entries[] = {&entry};
    int flags[] = {0};
    tarnik::TimeValue timeout{seconds, 0};
    // Both must agree: one entry ready, and the flag set for this one.
    return TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &timeout) == 1 &&
           flags[0] == 1;
}

}  // namespace

bool stopRequestReadable(long seconds) { return readable(tarnik::stopRequestHandle, seconds); }

bool reloadRequestReadable(long seconds) { return readable(tarnik::reloadRequestHandle, seconds); }

}  // namespace testsupport
