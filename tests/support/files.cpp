/*
 * Makes a temporary folder under a random name, writes and replaces files in it, and reads files
 * back whole. If the folder cannot be made, the path stays empty and the destructor removes
 * nothing.
 */
#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
    // A name nobody else takes: create_directory refuses one that exists.
    thread_local std::mt19937_64 names{std::random_device{}()};
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("tarnik-test-" + std::to_string(names()));
        // False without an error means the name is taken, so another is tried; a real error ends
        // the attempts.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
        if (error) {
            return;
        }
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

bool TempDir::replace(const std::string& name, const std::string& content) const {
    // The new file is closed when write returns, before the rename. Lying in the same folder, it
    // stays on one file system, as rename requires.
    const std::string next = write(name + ".next", content);
    std::error_code error;
    std::filesystem::rename(next, path_ + "/" + name, error);
    return !error;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
