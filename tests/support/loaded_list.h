// A place list loaded from the text of a list file, without a word on the
// console: for the tests of what answers from a list, alone or served as the
// server serves it.
#pragma once

#include <memory>
#include <string>

#include "app/places/place_list.h"
#include "app/places/served_list.h"
#include "support/console.h"
#include "support/files.h"

namespace testsupport {

inline std::unique_ptr<WoEIDList> loadedList(const std::string& listText) {
    TempDir dir;
    const std::string path = dir.write("WOEIDLIST.csv", listText);
    auto loaded = std::make_unique<WoEIDList>();
    StdoutCapture quiet;
    loaded->load(path.c_str());
    return loaded;
}

inline std::unique_ptr<ServedList> servedList(const std::string& listText) {
    auto served = std::make_unique<ServedList>();
    served->serve(loadedList(listText));
    return served;
}

}  // namespace testsupport
