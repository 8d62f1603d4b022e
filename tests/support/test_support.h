// Helpers shared by the tests: console capture, a started runtime, free
// ports, raw peers on 127.0.0.1, temporary folders and the server process.
// Tests act as foreign peers, so the helpers use the system's own sockets and
// processes: system_posix.cpp on Linux, system_windows.cpp on Windows, chosen
// by the build; test_support.cpp holds what needs neither.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

constexpr std::chrono::seconds kGenerousWait{30};

// A process of the system, by its number.
using ProcessId = int;

// True in a build with sanitizers, whose programs need more address space and
// run slower.
#ifdef TARNIK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Starts the library's runtime once per test process (its banner goes to the
// console of that process).
void ensureRuntime();

// Captures what the process writes to standard output (descriptor 1, C stdio
// included) between construction and finish().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string finish();

private:
    int savedDescriptor;
    int fileDescriptor;
    bool finished = false;
};

// The bytes written to stdout that its stdio buffer still holds.
std::size_t pendingStdoutBytes();

// A port on 127.0.0.1 that nobody listened on a moment ago.
int freePort();

// A raw descriptor, closed on destruction.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 at a port the system picks.
class RawListener {
public:
    RawListener();
    int port() const { return port_; }
    // Accepts one connection, waiting at most kGenerousWait.
    Descriptor accept();
    int fd() const { return socket_.get(); }

private:
    Descriptor socket_;
    int port_ = 0;
};

// Connects a raw socket to 127.0.0.1:port; an invalid Descriptor on failure.
Descriptor connectTo(int port);
// Sends everything, or returns false.
bool sendAll(int fd, const void* data, std::size_t length);
// Receives exactly length bytes within the wait; false on close, error or time-out.
bool receiveExactly(int fd, void* data, std::size_t length,
                    std::chrono::milliseconds wait = kGenerousWait);
// One query on an open connection: sends the request block (or a block
// holding the name) and takes the whole reply block. False when the send
// fails, no whole block comes within the wait, or the block holds no NUL;
// otherwise *reply is the block's text.
bool ask(int fd, const std::vector<char>& request, std::string* reply,
         std::chrono::milliseconds wait = kGenerousWait);
bool ask(int fd, const std::string& name, std::string* reply);
// The same for an EXPECT: the reply text, or "<no reply>" on any failure.
std::string ask(int fd, const std::vector<char>& request);
std::string ask(int fd, const std::string& name);
// True when the peer has closed (a receive gives 0) within the wait.
bool waitForClose(int fd, std::chrono::milliseconds wait = kGenerousWait);
// Resets the connection on close (linger on, time 0) and closes it.
void resetAndClose(Descriptor& fd);
// True when the socket has something to read (data, the peer's close or a
// connection to accept) within the wait; 0 asks about now.
bool waitReadable(int fd, std::chrono::milliseconds wait = kGenerousWait);
// One receive: the bytes received, 0 when the peer closed, -1 on error
// (*reset, when given, tells whether the peer reset the connection).
long receiveSome(int fd, void* data, std::size_t length, bool* reset = nullptr);
// Ends this side's sending (the peer receives the end of the stream).
bool shutdownSending(int fd);
// TCP_NODELAY on, so that small sends leave one by one.
void sendAtOnce(int fd);
// The port the socket is bound to.
int localPort(int fd);
// The socket options the library sets, read back from the system.
struct RawOptions {
    bool read = false;  // all of them could be read
    bool noDelay = false;
    bool reuseAddress = false;
    bool lingerOn = false;
    int lingerSeconds = 0;
};
RawOptions readOptions(int fd);

// A 512-byte request block holding text (cut to fit with its NUL).
std::vector<char> requestBlock(const std::string& text);
// The text of a 512-byte reply block, up to its first NUL.
std::string replyText(const std::vector<char>& block);

// What a forked child did: its exit status or signal, and what it printed.
struct ChildOutcome {
    bool exited = false;
    int exitStatus = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs body in a forked child whose standard output and error go to files;
// body's result is the child's exit status, unless it ends the process itself.
// For what must not happen to the test process, or may happen once a process.
ChildOutcome runInChild(const std::function<int()>& body);

// What a case depends on that holds on Linux and not on the system under the
// tests; the case is skipped there by name, with the reason printed.
enum class Unlike {
    ResolverRefusesShortQuadsAndEmptyNames,
};
// Why a case that depends on it is skipped here, or null where it holds.
const char* skipReason(Unlike what);
#define TARNIK_SKIP_UNLESS_LIKE_LINUX(what)                             \
    if (const char* tarnikSkipReason = ::testsupport::skipReason(what)) \
    GTEST_SKIP() << tarnikSkipReason

// A program of the build, by name: the folder of woeid-server, or below it
// (programPath("examples/echo_server")).
std::string programPath(const std::string& name);

// What a program run to its end did.
struct ProgramRun {
    int status = -1;  // exit status; -1 when it did not end within the wait
    std::string out;
    std::string err;
};

// Runs command (the program, then its arguments) with input on its standard
// input and its two output streams kept apart, until it ends or the wait has
// passed (then it is killed).
ProgramRun runProgram(const std::vector<std::string>& command, const std::string& input = "",
                      std::chrono::milliseconds wait = kGenerousWait);

// Runs command as runProgram does, with its standard output on a new
// terminal in raw mode (no line-end translation); out is what the terminal
// showed, err stays empty.
ProgramRun runOnTerminal(const std::vector<std::string>& command,
                         std::chrono::milliseconds wait = kGenerousWait);
// False where runOnTerminal has no terminal to give (under Wine).
bool terminalAvailable();

// Makes the calling process a user without the right to more processes than
// it has, so the system refuses every new thread (false when that cannot be
// done here); allowNewThreads lifts the limit again. For forked children.
bool forbidNewThreads();
bool allowNewThreads();

// A temporary folder, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// The mode the server programs of a test run serve in: a thread per
// connection (the default), or event loops when the run sets
// WOEID_TEST_WORKERS=N, so that one table of cases holds both modes.
// ServerProcess starts the server in it.
int serverWorkers();
std::vector<std::string> serverModeArguments();
// Threads the server adds for each open connection in this mode.
long threadsPerConnection();

// The real woeid-server, started in a folder with a console read line by
// line, in the mode of the test run.
class ServerProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        bool closeStdin = false;
        long openFileLimit = 0;                // 0: inherit
        long addressSpaceLimit = 0;            // bytes; 0: inherit
        std::vector<std::string> environment;  // "NAME=value" additions
        // Standard error to errors() instead of the console.
        bool separateErrors = false;
    };
    ServerProcess(const std::string& directory, const Options& options);
    ServerProcess(const std::string& directory, const std::vector<std::string>& arguments)
        : ServerProcess(directory, optionsWith(arguments)) {}
    static Options optionsWith(const std::vector<std::string>& arguments) {
        Options options;
        options.arguments = arguments;
        return options;
    }
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    ProcessId pid() const { return pid_; }
    // Waits until the console holds a line equal to line; false on time-out or exit.
    bool waitForLine(const std::string& line, std::chrono::milliseconds wait = kGenerousWait);
    // Waits until the console output satisfies the predicate.
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds wait = kGenerousWait);
    std::string output();
    // Standard error, with Options::separateErrors.
    std::string errors();
    bool waitForErrors(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds wait = kGenerousWait);
    // Stops reading the console, so that its pipe fills as for a console
    // nobody reads, and reads on again; both take effect before they return.
    void pauseConsole();
    void resumeConsole();
    // Closes the reading end of the console, as a reader that goes away
    // does; the process's next writes there meet a broken pipe. Needs
    // Options::separateErrors for waitForExit.
    void closeConsole();
    // Sends a signal to the process.
    void signal(int number);
    // Waits for the process to end by itself: its exit status (128 + the
    // signal when one ended it), or -1.
    int waitForExit(std::chrono::milliseconds wait = kGenerousWait);
    // Ends the process (SIGKILL) and collects it.
    void stop();
    bool running();

private:
    // Reads a pipe into text until it ends; the console reader also obeys
    // pause and close requests, which reach it through wakeFd_.
    void readPipe(int fd, std::string& text, bool& closed, bool isConsole);

    ProcessId pid_ = -1;
    // The system's handle of the process, where it has one besides the number.
    void* handle_ = nullptr;
    int status_ = -1;
    bool exited_ = false;
    int consoleFd_ = -1;
    int errorsFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread reader_;
    std::thread errorsReader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string console_;
    std::string errors_;
    bool consoleClosed_ = false;
    bool errorsClosed_ = true;
    bool pauseWanted_ = false;
    bool paused_ = false;
    bool closeWanted_ = false;
};

// A server on a free port, started in its own temporary folder with the given
// list file content (none when list is null), ready for connections.
struct RunningServer {
    explicit RunningServer(const char* list, std::vector<std::string> extraArguments = {},
                           ServerProcess::Options options = {});
    TempDir dir;
    int port = 0;
    std::unique_ptr<ServerProcess> process;
};

}  // namespace testsupport
