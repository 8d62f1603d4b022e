// The helpers that need nothing of the system beyond the C++ library.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/test_support.h"
#include "tarnik/runtime/runtime.h"

namespace testsupport {

// Callers arriving during the first call block until it returns; if it throws, the next call tries
// again.
void ensureRuntime() {
    static std::once_flag once;
    std::call_once(once, [] { initRuntime(); });
}

int serverWorkers() {
    const char* workers = std::getenv("WOEID_TEST_WORKERS");
    // Text that does not start with a number gives 0 from atoi, the same as an unset variable.
    return workers == nullptr ? 0 : std::atoi(workers);
}

// With the variable at 4 this gives "--workers=4"; unset, zero or negative adds no argument.
std::vector<std::string> serverModeArguments() {
    if (serverWorkers() <= 0) {
        return {};
    }
    return {"--workers=" + std::to_string(serverWorkers())};
}

long threadsPerConnection() { return serverWorkers() > 0 ? 0 : 1; }

// On failure the reply is left untouched, so callers must check the result before reading it.
bool ask(int fd, const std::vector<char>& request, std::string* reply,
         std::chrono::milliseconds wait) {
    if (!sendAll(fd, request.data(), request.size())) {
        return false;
    }
    std::vector<char> block(512);
    // A full block of 512 bytes without a zero byte also counts as failure, as its text has no
    // end.
    if (!receiveExactly(fd, block.data(), block.size(), wait) ||
        std::find(block.begin(), block.end(), '\0') == block.end()) {
        return false;
    }
    *reply = replyText(block);
    return true;
}

bool ask(int fd, const std::string& name, std::string* reply) {
    return ask(fd, requestBlock(name), reply);
}

std::string ask(int fd, const std::vector<char>& request) {
    std::string reply;
    return ask(fd, request, &reply) ? reply : "<no reply>";
}

std::string ask(int fd, const std::string& name) { return ask(fd, requestBlock(name)); }

std::vector<char> requestBlock(const std::string& text) {
    std::vector<char> block(512, '\0');
    // Copies at most 511 bytes, so the last one stays zero: a text of 600 bytes is cut and still
    // terminated.
    std::memcpy(block.data(), text.data(), std::min<std::size_t>(text.size(), 511));
    return block;
}

std::string replyText(const std::vector<char>& block) {
    const auto end = std::find(block.begin(), block.end(), '\0');
    return std::string(block.begin(), end);
}

std::string programPath(const std::string& name) {
    return (std::filesystem::path(WOEID_SERVER_PATH).parent_path() / name).string();
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

// The predicate runs with the mutex held, so it must not call output() or errors(), which lock it
// again.
bool ServerProcess::waitForOutput(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends when the console closes, so the predicate is asked once more to tell
    // success from a server that ended early.
    return changed_.wait_for(lock, wait, [&] { return done(console_) || consoleClosed_; }) &&
           done(console_);
}

bool ServerProcess::waitForErrors(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return done(errors_) || errorsClosed_; }) &&
           done(errors_);
}

bool ServerProcess::waitForLine(const std::string& line, std::chrono::milliseconds wait) {
    // Newlines on both sides match whole lines only: "ready" is not found in "not ready" or in a
    // line still being written. The one put before the text lets the first line match.
    const std::string wanted = "\n" + line + "\n";
    return waitForOutput(
        [&](const std::string& text) { return ("\n" + text).find(wanted) != std::string::npos; },
        wait);
}

std::string ServerProcess::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return console_;
}

std::string ServerProcess::errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// A null process afterwards means that no attempt became ready; a null list writes no file.
RunningServer::RunningServer(const char* list, std::vector<std::string> extraArguments,
                             ServerProcess::Options options) {
    if (list != nullptr) {
        dir.write("WOEIDLIST.csv", list);
    }
    // A free port may be taken by somebody else before the server binds it:
    // try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        // Assigning afresh drops the previous attempt's port, and any arguments the caller put in
        // the options.
        options.arguments = {std::to_string(port)};
        options.arguments.insert(options.arguments.end(), extraArguments.begin(),
                                 extraArguments.end());
        process = std::make_unique<ServerProcess>(dir.path(), options);
        const std::string ready = "waiting for a connection in " + std::to_string(port);
        if (process->waitForLine(ready)) {
            return;
        }
        process->stop();
    }
    process.reset();
}

}  // namespace testsupport
