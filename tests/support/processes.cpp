// What server_process.h and child_processes.h need of no system.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "support/child_processes.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace testsupport {

// The variable unset gives 0, and so does text in which atoi finds no number.
int serverWorkers() {
    const char* workers = std::getenv("WOEID_TEST_WORKERS");
    return workers == nullptr ? 0 : std::atoi(workers);
}

// With WOEID_TEST_WORKERS=4 this is the one argument --workers=4; zero or a negative number passes
// nothing.
std::vector<std::string> serverModeArguments() {
    if (serverWorkers() <= 0) {
        return {};
    }
    return {"--workers=" + std::to_string(serverWorkers())};
}

// Tests the same condition as serverModeArguments, so this number changes together with the
// option.
long threadsPerConnection() { return serverWorkers() > 0 ? 0 : 1; }

std::string programPath(const std::string& name) {
    return (std::filesystem::path(WOEID_SERVER_PATH).parent_path() / name).string();
}

// The end of input comes first, then the kill for a program not yet collected. Its end closes the
// outputs, which lets the reader threads finish; they use the streams and the mutex, so they must
// be joined before the members go.
PipedProgram::~PipedProgram() {
    closeInput();
    if (started_ && !ended_) {
        kill();
    }
    for (Stream* stream : {&out_, &err_}) {
        if (stream->reader.joinable()) {
            stream->reader.join();
        }
    }
}

void PipedProgram::read(Stream& stream) {
    char chunk[4096];
    // A CR held back until the next byte shows whether it ends a line.
    bool heldReturn = false;
    for (;;) {
        const int n = readSome(stream.fd, chunk, sizeof chunk);
        // Taken after the read, so that a waiting test can look at the text while this thread
        // blocks on the pipe.
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            if (heldReturn) {
                stream.text += '\r';
            }
            stream.closed = true;
            changed_.notify_all();
            return;
        }
        std::string piece =
            (heldReturn ? "\r" : "") + std::string(chunk, static_cast<std::size_t>(n));
        // n is at least 1 here, so piece has a last byte. When one chunk ends in CR and the next
        // begins with LF, the CR is put back in front of the second chunk and dropped there.
        heldReturn = piece.back() == '\r';
        if (heldReturn) {
            piece.pop_back();
        }
        // Of CR CR LF the first CR stays and the second goes: a CR is dropped just when LF follows
        // it.
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (!(piece[i] == '\r' && i + 1 < piece.size() && piece[i + 1] == '\n')) {
                stream.text += piece[i];
            }
        }
        changed_.notify_all();
    }
}

// Returns what has come so far also when the time runs out or the output ends early, so the caller
// has to look at the text itself. An unfinished last line does not count.
std::string PipedProgram::waitForLines(std::size_t lines, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] {
        return out_.closed || static_cast<std::size_t>(
                                  std::count(out_.text.begin(), out_.text.end(), '\n')) >= lines;
    });
    return out_.text;
}

// Leaves the input open: a program that reads to the end of its input needs closeInput before
// this. When the time runs out the program is killed, run.status keeps its initial value and the
// output up to then is still returned.
ProgramRun PipedProgram::waitForEnd(std::chrono::milliseconds wait) {
    ProgramRun run;
    if (!started_) {
        return run;
    }
    bool ended = false;
    {
        // Both outputs end with the program.
        std::unique_lock<std::mutex> lock(mutex_);
        ended = changed_.wait_for(lock, wait, [&] { return out_.closed && err_.closed; });
    }
    if (ended) {
        run.status = collect();
        // Keeps kill and the destructor from acting on a process that is already collected.
        ended_ = true;
    } else {
        kill();
    }
    // Once the readers are joined nothing else writes the texts, so they are copied below without
    // the lock.
    for (Stream* stream : {&out_, &err_}) {
        if (stream->reader.joinable()) {
            stream->reader.join();
        }
    }
    run.out = out_.text;
    run.err = err_.text;
    return run;
}

std::vector<std::string> ServerProcess::command(const Options& options) const {
    // Another program is looked up beside the server and gets its own arguments alone, without the
    // --workers option.
    if (!options.program.empty()) {
        std::vector<std::string> command{programPath(options.program)};
        command.insert(command.end(), options.arguments.begin(), options.arguments.end());
        return command;
    }
    std::vector<std::string> command{WOEID_SERVER_PATH};
    const std::vector<std::string> mode = serverModeArguments();
    command.insert(command.end(), mode.begin(), mode.end());
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());
    return command;
}

void ServerProcess::startReaders() {
    reader_ = std::thread([this] { readPipe(consoleFd_, console_, consoleClosed_, true); });
    if (errorsFd_ >= 0) {
        // Set before the thread starts, because the thread itself sets it to true at the end of
        // the pipe.
        errorsClosed_ = false;
        errorsReader_ = std::thread([this] { readPipe(errorsFd_, errors_, errorsClosed_, false); });
    }
}

void ServerProcess::joinReaders() {
    for (std::thread* reader : {&reader_, &errorsReader_}) {
        if (reader->joinable()) {
            reader->join();
        }
    }
}

// done runs with the mutex held, so it must not call output() or errors(). The last call of done
// tells a match from an output that closed without one.
bool ServerProcess::waitForOutput(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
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
    // The line feed in front lets the first line match too, and the one behind demands a finished
    // line: a wait for port 80 is not satisfied by a line ending in 8080.
    const std::string wanted = "\n" + line + "\n";
    return waitForOutput(
        [&](const std::string& text) { return ("\n" + text).find(wanted) != std::string::npos; },
        wait);
}

std::string ServerProcess::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return console_;
}

// Stays empty without separateErrors, when the error output goes into the console's pipe.
std::string ServerProcess::errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// process is null when no attempt succeeded, so it has to be checked before use. A null list
// writes no file.
RunningServer::RunningServer(const char* list, std::vector<std::string> extraArguments,
                             ServerProcess::Options options) {
    if (list != nullptr) {
        dir.writeList(list);
    }
    // A free port may be taken by somebody else before the server binds it:
    // try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        // Replaces any arguments set in options; further ones come through extraArguments and
        // follow the port.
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

ServerAndClient::ServerAndClient(const char* list, std::vector<std::string> extraArguments)
    : server(list, std::move(extraArguments)) {
    if (server.process != nullptr) {
        client = connectTo(server.port);
    }
}

}  // namespace testsupport
