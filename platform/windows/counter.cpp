// The system's high-resolution performance counter.
#include "platform/win32.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

bool QueryPerformanceFrequency(std::int64_t* frequency) {
    ::LARGE_INTEGER value{};
    const bool present = ::QueryPerformanceFrequency(&value) != 0;
    *frequency = present ? value.QuadPart : 0;
    return present;
}

bool QueryPerformanceCounter(std::int64_t* count) {
    ::LARGE_INTEGER value{};
    if (::QueryPerformanceCounter(&value) == 0) {
        return false;
    }
    *count = value.QuadPart;
    return true;
}

}  // namespace platform
