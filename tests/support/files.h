// Files a test makes: a temporary folder of its own, and the place list file
// the server reads from the folder it starts in.
#pragma once

#include <string>

namespace testsupport {

// The name of the list file the server loads from its working folder.
constexpr const char* kListFile = "WOEIDLIST.csv";

// A temporary folder, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file into the folder; its path.
    std::string write(const std::string& name, const std::string& content) const;
    // Writes the list file; its path.
    std::string writeList(const std::string& content) const { return write(kListFile, content); }
    // Replaces a file of the folder at once, as an operator puts a new list
    // in place: the content is written beside it and renamed over it, so
    // that whoever opens the file reads the old one or the new one, whole.
    // True when done (on Windows the rename fails while a reader has the
    // file open).
    bool replace(const std::string& name, const std::string& content) const;
    bool replaceList(const std::string& content) const { return replace(kListFile, content); }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testsupport
