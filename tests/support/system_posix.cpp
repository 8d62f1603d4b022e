// The helpers of test_support.h that speak to a POSIX system.
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll, cut off at 0. A deadline passed 30 ms ago would give -30, and poll
// takes a negative time as waiting without end.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads the file from its start. The rewind is needed because duplicated and inherited descriptors
// share one file offset, which stands at the end of what was written.
std::string readAll(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The name is removed at once and the file lives on through its descriptor, so nothing is left
// behind even if the test crashes. mkstemp writes the final name into pattern, which therefore has
// to be a writable array.
Descriptor unlinkedFile() {
    char pattern[] = "/tmp/tarnik-child-XXXXXX";
    Descriptor file(::mkstemp(pattern));
    ::unlink(pattern);
    return file;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

StdoutCapture::StdoutCapture() {
    // Text still buffered belongs to the real stdout and must leave before the switch, or it would
    // turn up in the capture.
    std::fflush(stdout);
    char pattern[] = "/tmp/tarnik-capture-XXXXXX";
    fileDescriptor = ::mkstemp(pattern);
    ::unlink(pattern);
    // A second descriptor for the real stdout is kept, because the dup2 that follows closes the
    // original number.
    savedDescriptor = ::dup(STDOUT_FILENO);
    ::dup2(fileDescriptor, STDOUT_FILENO);
}

// finish() may already have been called; its flag makes this second call harmless.
StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    // A later call returns an empty text and touches no descriptor, since the numbers may by then
    // belong to something else.
    if (finished) {
        return {};
    }
    finished = true;
    // The captured text still in the buffer has to go out while stdout leads to the file; after
    // the switch back it would appear on the real output.
    std::fflush(stdout);
    ::dup2(savedDescriptor, STDOUT_FILENO);
    ::close(savedDescriptor);
    std::string text = readAll(fileDescriptor);
    ::close(fileDescriptor);
    return text;
}

// Counts what stdio holds for stdout and has not yet written; asking does not flush it.
std::size_t pendingStdoutBytes() { return __fpending(stdout); }

// The bind to port 0 makes the system choose. The socket is closed on return, so nothing reserves
// the port for the caller.
int freePort() {
    Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    socklen_t size = sizeof address;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

Descriptor::~Descriptor() { reset(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        // The source is emptied before the old descriptor here is closed, so the number has one
        // owner throughout.
        reset(other.release());
    }
    return *this;
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the descriptor held so far before taking the new number, which must therefore be a
// different one.
void Descriptor::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

RawListener::RawListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_.get(), SOMAXCONN);
    socklen_t size = sizeof address;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    // The port is known only after the bind, which asked for port 0.
    port_ = ntohs(address.sin_port);
}

Descriptor RawListener::accept() {
    pollfd entry{socket_.get(), POLLIN, 0};
    // Waiting here keeps accept4 from blocking for ever when no connection comes. Anything but one
    // ready socket gives an empty Descriptor.
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kGenerousWait).count())) !=
        1) {
        return Descriptor();
    }
    // Close-on-exec is not taken over from the listener. Without it a program started later would
    // hold a copy and keep the connection open.
    return Descriptor(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Descriptor connectTo(int port) {
    Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The unconnected socket closes as s goes out of scope.
        return Descriptor();
    }
    return s;
}

bool sendAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE that ends the
        // program. A short send is followed by another for the rest.
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveExactly(int fd, void* data, std::size_t length, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    char* p = static_cast<char*>(data);
    while (length > 0) {
        pollfd entry{fd, POLLIN, 0};
        // Each round waits just for what is left of the one deadline, so retries and small pieces
        // do not lengthen the total wait.
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A close before the full length counts as failure, though the bytes received so far are
        // already in the caller's buffer.
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool waitForClose(int fd, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready <= 0) {
            return false;
        }
        // Data waiting ahead of the close is taken and dropped, for the end of the stream can be
        // seen only behind it.
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A reset ends the connection just as an orderly close does, so both count.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

void resetAndClose(Descriptor& fd) {
    // With lingering on and a time of 0, close sends a reset and throws unsent data away.
    const ::linger abortive{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    fd.reset();
}

bool waitReadable(int fd, std::chrono::milliseconds wait) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
    }
    // Hang-up and error also make poll return 1, so true means that a receive will not block, not
    // that data is there.
    return ready == 1;
}

long receiveSome(int fd, void* data, std::size_t length, bool* reset) {
    ssize_t n;
    while ((n = ::recv(fd, data, length, 0)) < 0 && errno == EINTR) {
    }
    // errno is looked at before any other call can overwrite it.
    if (reset != nullptr) {
        *reset = n < 0 && errno == ECONNRESET;
    }
    return static_cast<long>(n);
}

bool shutdownSending(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }

void sendAtOnce(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

RawOptions readOptions(int fd) {
    RawOptions options;
    int noDelay = 0;
    int reuse = 0;
    ::linger lingerData{};
    socklen_t size = sizeof noDelay;
    bool read = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0;
    size = sizeof reuse;
    // getsockopt stands left of "&& read" so that each option is read even after an earlier
    // failure. size is set again each time because the call overwrites it.
    read = ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size) == 0 && read;
    size = sizeof lingerData;
    read = ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerData, &size) == 0 && read;
    options.read = read;
    options.noDelay = noDelay != 0;
    options.reuseAddress = reuse != 0;
    options.lingerOn = lingerData.l_onoff != 0;
    options.lingerSeconds = lingerData.l_linger;
    return options;
}

// Runs body in a forked copy of this process and reports how it ended and what it printed. Changes
// that body makes to memory, limits or user id stay in the child.
ChildOutcome runInChild(const std::function<int()>& body) {
    // Output goes to files rather than pipes, so the child can write a lot without blocking while
    // the parent does nothing but wait for its end.
    Descriptor out = unlinkedFile();
    Descriptor err = unlinkedFile();
    // Text left in the buffers would be copied by the fork, and the child's own flush would then
    // write it into the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(err.get(), STDERR_FILENO);
        const int status = body();
        // _exit skips the flushing of stdio as well as exit handlers and static destructors, which
        // belong to the parent, so the buffers are written out by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    ChildOutcome outcome;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(status);
    // The two ways to end exclude each other: a normal exit has signal 0, and death by a signal
    // has exitStatus -1. The system keeps the low 8 bits of a status, so a body returning 256 is
    // seen as 0.
    outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = readAll(out.get());
    outcome.err = readAll(err.get());
    return outcome;
}

ProgramRun runProgram(const std::vector<std::string>& command, const std::string& input,
                      std::chrono::milliseconds wait) {
    ProgramRun run;
    TempDir dir;
    // The input is handed over as a file, so the parent never has to feed a pipe while it also
    // reads the output.
    const std::string inputFile = dir.write("input", input);
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of the started program; the copies that dup2 makes on
    // 0, 1 and 2 do not carry the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    // execv wants writable char pointers, hence the copy. argv points into these strings, so text
    // must stay unchanged until the fork. Building it beforehand also spares the child from
    // allocating memory, which is not allowed there when the parent has several threads.
    std::vector<std::string> text = command;
    std::vector<char*> argv;
    for (std::string& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // execv does not search PATH, so the first word of the command must be a path. If it
        // cannot be run, the child ends with 127, as a shell would report it.
        const int in = ::open(inputFile.c_str(), O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the write ends had to be closed first; while one stays open, the read
    // end never reports the end of the output.
    Descriptor outRead(out[0]);
    Descriptor errRead(err[0]);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string* sinks[] = {&run.out, &run.err};
    pollfd entries[] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    int open = 2;
    // Both pipes are served in one loop. Reading one to its end first could hang, with the program
    // blocked on the other, full pipe.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // When the time is up the program is killed and then reaped, so no zombie remains. The
        // output gathered so far is returned, with the status left at its initial value.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return run;
        }
        if (::poll(entries, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(entries[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor, so a finished pipe no longer
                // wakes the loop while the other goes on. The Descriptor still closes the real
                // number.
                entries[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // The status is set for a normal exit alone; a program ended by a signal leaves it at its
    // initial value.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

const char* skipReason(Unlike /*what*/) { return nullptr; }

ProgramRun runOnTerminal(const std::vector<std::string>& command, std::chrono::milliseconds wait) {
    ProgramRun run;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
    Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The far end can be opened only after it has been granted and unlocked, in this order.
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return run;
    }
    Descriptor terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Raw mode switches output processing off; otherwise the terminal would turn each "\n" of the
    // program into "\r\n".
    termios mode{};
    if (!terminal || ::tcgetattr(terminal.get(), &mode) != 0) {
        return run;
    }
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal.get(), TCSANOW, &mode);
    std::vector<std::string> text = command;
    std::vector<char*> argv;
    for (std::string& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only stdout is the terminal. Input is empty and error output is dropped, so run.out
        // holds nothing but what the program wrote to stdout.
        const int none = ::open("/dev/null", O_RDWR);
        ::dup2(none, STDIN_FILENO);
        ::dup2(terminal.get(), STDOUT_FILENO);
        ::dup2(none, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent gives up its own copy of the far end; with it open, the loop below would not
    // notice that the program has ended.
    terminal.reset();
    // The terminal's far end closes when the program ends: a read then fails.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        pollfd entry{master.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready <= 0) {
            // A result of 0 is the time-out: the program is killed and reaped, and the output so
            // far is returned. A negative result goes round again under the same deadline.
            if (ready == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return run;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(master.get(), chunk, sizeof chunk);
        // Linux reports the closed far end of a terminal as a read error rather than as 0, so both
        // count as the normal end.
        if (n <= 0) {
            break;
        }
        run.out.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

bool terminalAvailable() { return true; }

bool forbidNewThreads() {
    // The limit on processes does not bind root, so root is given up first. The group goes before
    // the user, because after setuid the process may no longer change its group. This cannot be
    // undone, so it suits a process that is used for nothing else, such as a child of runInChild.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return false;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    // The user's running processes already exceed a limit of 0, so creating another thread fails.
    // The hard limit is left alone, which lets allowNewThreads raise the soft one again.
    limit.rlim_cur = 0;
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

bool allowNewThreads() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    // Goes up to the hard limit, which may be more than the soft limit was before; the earlier
    // value is not remembered.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/tarnik-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
}

// Prepares pipes, arguments and environment, forks the server and starts one reader thread for
// each output pipe. Strings are built before the fork, because the child of a program with threads
// must not allocate memory.
ServerProcess::ServerProcess(const std::string& directory, const Options& options) {
    int console[2];
    int errors[2] = {-1, -1};
    if (::pipe2(console, O_CLOEXEC) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0 ||
        (options.separateErrors && ::pipe2(errors, O_CLOEXEC) != 0)) {
        return;
    }
    std::vector<std::string> argumentText{WOEID_SERVER_PATH};
    argumentText.insert(argumentText.end(), options.arguments.begin(), options.arguments.end());
    const std::vector<std::string> mode = serverModeArguments();
    // The mode arguments go directly behind the program path, ahead of those from options: path,
    // mode, options.
    argumentText.insert(argumentText.begin() + 1, mode.begin(), mode.end());
    // argv will point into argumentText, so nothing may be added to it from here on; growing could
    // move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : argumentText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentText;
    for (char** e = environ; *e != nullptr; ++e) {
        environmentText.emplace_back(*e);
    }
    environmentText.insert(environmentText.end(), options.environment.begin(),
                           options.environment.end());
    std::vector<char*> envp;
    for (std::string& e : environmentText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(console[1], STDOUT_FILENO);
        ::dup2(options.separateErrors ? errors[1] : console[1], STDERR_FILENO);
        if (options.closeStdin) {
            ::close(STDIN_FILENO);
        }
        // Soft and hard limit get the same value, so an unprivileged server cannot raise it again.
        // The limits are set in the child and do not touch the test program.
        if (options.openFileLimit > 0) {
            rlimit limit{static_cast<rlim_t>(options.openFileLimit),
                         static_cast<rlim_t>(options.openFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.addressSpaceLimit > 0) {
            rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                         static_cast<rlim_t>(options.addressSpaceLimit)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        // A directory that cannot be entered gives status 126 and a program that cannot be run
        // gives 127, so a test can tell them apart. A relative program path is resolved after this
        // change of directory.
        if (::chdir(directory.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(console[1]);
    // The parent keeps just the read end. Its copy of the write end had to go, or the reader would
    // not see the end when the server exits.
    consoleFd_ = console[0];
    // The thread empties the pipe all the time, so the server does not block on a full pipe unless
    // a test pauses the console on purpose.
    reader_ = std::thread([this] { readPipe(consoleFd_, console_, consoleClosed_, true); });
    if (options.separateErrors) {
        ::close(errors[1]);
        errorsFd_ = errors[0];
        // Set before the thread starts, so that waitForExit waits for the end of this second pipe
        // too.
        errorsClosed_ = false;
        errorsReader_ = std::thread([this] { readPipe(errorsFd_, errors_, errorsClosed_, false); });
    }
}

ServerProcess::~ServerProcess() {
    // The process has to be ended first: its death closes the write ends, and that lets the
    // readers come to their end and be joined.
    stop();
    {
        // A paused reader reads on to the end of the pipe.
        std::lock_guard<std::mutex> lock(mutex_);
        pauseWanted_ = false;
        changed_.notify_all();
    }
    for (std::thread* reader : {&reader_, &errorsReader_}) {
        // The errors reader runs only when the errors have a pipe of their own; joining a thread
        // that was not started would throw.
        if (reader->joinable()) {
            reader->join();
        }
    }
    // The descriptors are closed after the joins because the readers poll and read them until they
    // finish. A console closed by closeConsole is already -1 and is passed over.
    for (int fd : {consoleFd_, errorsFd_, wakeFds_[0], wakeFds_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Body of both reader threads: appends what arrives to text under the mutex and tells waiters
// through changed_. The console's reader alone obeys pause and close requests, which it checks at
// the start of each round.
void ServerProcess::readPipe(int fd, std::string& text, bool& closed, bool isConsole) {
    char chunk[8192];
    for (;;) {
        if (isConsole) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Reports to pauseConsole that the reader is standing still and takes nothing more
            // from the pipe. Without a request the wait below passes at once and the flag is
            // cleared again.
            paused_ = pauseWanted_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !pauseWanted_ || closeWanted_; });
            paused_ = false;
            // The reader closes the descriptor itself, so it cannot be closed, and its number
            // reused, while a poll or read on it is under way.
            if (closeWanted_) {
                ::close(consoleFd_);
                consoleFd_ = -1;
                closed = true;
                changed_.notify_all();
                return;
            }
        }
        pollfd entries[] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // The errors reader passes a count of 1, so the wake pipe is not polled for it and the
        // second entry's revents stay 0. The poll has no time limit; the wake pipe is what
        // interrupts it for the console.
        if (::poll(entries, isConsole ? 2 : 1, -1) < 0) {
            continue;
        }
        if ((entries[1].revents & POLLIN) != 0) {
            // Takes the one byte written with the request, then goes back to the top of the loop,
            // where the request is looked at.
            char wake = 0;
            (void)!::read(wakeFds_[0], &wake, 1);
            continue;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The lock is taken after the read, so a test can look at the text while the reader waits
        // for output.
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            closed = true;
            changed_.notify_all();
            return;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

void ServerProcess::pauseConsole() {
    std::unique_lock<std::mutex> lock(mutex_);
    pauseWanted_ = true;
    // The reader may be blocked in poll and would not see the flag; a byte in the wake pipe gets
    // it out.
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
    // On return the reader has stopped, so further output piles up in the pipe and the server
    // blocks once it is full. The second condition avoids an endless wait for a reader that has
    // already finished.
    changed_.wait(lock, [&] { return paused_ || consoleClosed_; });
}

void ServerProcess::resumeConsole() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseWanted_ = false;
    changed_.notify_all();
}

void ServerProcess::closeConsole() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag makes the reader close its end of the pipe, so a later write by the server meets a
    // broken pipe. On return the close has happened, or the console had ended before.
    closeWanted_ = true;
    pauseWanted_ = true;
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
    changed_.notify_all();
    changed_.wait(lock, [&] { return consoleClosed_; });
}

void ServerProcess::signal(int number) {
    // Once the process has been reaped its number may be given to another one, so no signal is
    // sent after that.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, number);
    }
}

int ServerProcess::waitForExit(std::chrono::milliseconds wait) {
    if (exited_) {
        return status_;
    }
    {
        // The output pipes close when the process ends.
        std::unique_lock<std::mutex> lock(mutex_);
        // This wait carries the time limit, since waitpid has none. A paused reader cannot see the
        // pipe's end, so the wait runs out while the console stays paused.
        if (!changed_.wait_for(lock, wait,
                               [&] { return consoleClosed_ && errorsClosed_ && !paused_; })) {
            return -1;
        }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    // A process can be reaped once, so the result is kept for later calls, and signal() and stop()
    // know to leave the number alone.
    exited_ = true;
    // Death by a signal is given as 128 plus its number, as shells do: SIGKILL, 9, becomes 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

bool ServerProcess::running() {
    if (exited_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 at once while the process runs. If it has ended, this call reaps it, so
    // the status must be stored here for waitForExit.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void ServerProcess::stop() {
    // Does nothing for a server that was not started or has been reaped. SIGKILL cannot be caught
    // or ignored, so the waitpid that follows needs no time limit.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

}  // namespace testsupport
