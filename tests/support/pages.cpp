/*
 * Walks the process's own memory map until it meets the mapping around an address, then reads the
 * advice from that mapping's VmFlags line.
 */
#include "support/pages.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

bool largePagesAdvised(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream fields(line);
        // Only a mapping's first line parses as hex, dash, hex; the detail lines after it leave
        // inside as it was.
        if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            // The added space lets hg match at the line's end too.
            return (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return false;
}

}  // namespace testsupport
