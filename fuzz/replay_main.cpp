// Replays inputs through a fuzz target without libFuzzer: every file named on
// the command line, and every file below a folder named there, in name order.
// This is what the ordinary test run does with the committed corpora.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& name, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(name, error)) {
        files.push_back(name);
        return true;
    }
    if (!fs::is_directory(name, error)) {
        std::fprintf(stderr, "replay: no such file or folder: %s\n", name.c_str());
        return false;
    }
    for (fs::recursive_directory_iterator it(name, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            files.push_back(it->path());
        }
    }
    if (error) {
        std::fprintf(stderr, "replay: cannot read %s: %s\n", name.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

bool readFile(const fs::path& name, std::vector<std::uint8_t>& content) {
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    content.clear();
    std::uint8_t piece[4096];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;) {
        content.insert(content.end(), piece, piece + got);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs given\n");
        return 2;
    }
    std::vector<std::uint8_t> content;
    for (const fs::path& name : files) {
        if (!readFile(name, content)) {
            std::fprintf(stderr, "replay: cannot read %s\n", name.c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", name.c_str(), content.size());
        // A copy of exactly the input's size, as libFuzzer hands it over, so
        // that a read past the end is caught under AddressSanitizer.
        const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[content.size()]);
        std::copy(content.begin(), content.end(), input.get());
        LLVMFuzzerTestOneInput(input.get(), content.size());
    }
    std::fprintf(stderr, "replay: %zu inputs, no failure\n", files.size());
    return 0;
}
