/*
 * Runs the library's initRuntime once per process, even when threads race.
 */
#include "support/test_run.h"

#include <mutex>

#include "tarnik/runtime/runtime.h"

namespace testsupport {

void ensureRuntime() {
    static std::once_flag once;
    std::call_once(once, [] { initRuntime(); });
}

}  // namespace testsupport
