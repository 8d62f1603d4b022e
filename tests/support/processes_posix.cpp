// The system's part of child_processes.h and server_process.h on Linux:
// fork and exec, with pipes, a pseudo-terminal and resource limits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/child_processes.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Refuses every write for want of room.
constexpr const char* kFullDevice = "/dev/full";

int remainingMs(Clock::time_point deadline) { return static_cast<int>(timeLeft(deadline).count()); }

// The argument vector execv takes, pointing into text.
std::vector<char*> argvOf(std::vector<std::string>& text) {
    // The pointers hold only while text lives and its strings stay unchanged, so text must be
    // complete before this call.
    std::vector<char*> argv;
    for (std::string& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// A shell's view of a wait status: the exit status, or 128 + the signal.
int statusOf(int status) {
    // A process ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Collects a child; its exit status when it exited, else -1.
int exitStatusOf(pid_t pid) {
    int status = 0;
    // Unlike statusOf, this does not tell which signal ended the child: each of them gives -1.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGKILL cannot be caught, so the wait ends, and it leaves no zombie behind.
void killAndCollect(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Starts command in a child with the given standard streams (-1: /dev/null).
pid_t startProgram(const std::vector<std::string>& command, int in, int out, int err) {
    // The vector is built before the fork: a child forked from a process with threads must not
    // allocate, as another thread may have held the heap's lock.
    std::vector<std::string> text = command;
    std::vector<char*> argv = argvOf(text);
    const pid_t pid = ::fork();
    // dup2 clears close-on-exec on the copies, so the three standard streams survive the exec
    // while the pipes' own descriptors close. execv returns only when it fails; 127 is what a
    // shell reports for a command not found.
    if (pid == 0) {
        const int none = ::open("/dev/null", O_RDWR);
        ::dup2(in >= 0 ? in : none, STDIN_FILENO);
        ::dup2(out >= 0 ? out : none, STDOUT_FILENO);
        ::dup2(err >= 0 ? err : none, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// What runProgram does; with outputPath, standard output goes to that file
// instead of being kept.
ProgramRun runWithOutput(const std::vector<std::string>& command, const std::string& input,
                         std::chrono::milliseconds wait, const char* outputPath) {
    ProgramRun run;
    TempDir dir;
    // Input from a file needs no writing while the outputs are read, so neither side can block the
    // other over it.
    const std::string inputFile = dir.write("input", input);
    int out[2];
    int err[2];
    // Close-on-exec keeps a program started meanwhile by another thread from holding a write end,
    // which would delay the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    if (outputPath != nullptr) {
        // Nothing comes through the output's pipe: it reads as ended.
        ::close(out[1]);
        // Takes the place of the pipe's write end, so the start and the closing below stay the
        // same for both cases.
        out[1] = ::open(outputPath, O_WRONLY | O_CLOEXEC);
    }
    const int in = ::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    // The parent's write ends are closed right after the start; left open, they would keep the
    // reads from ever reporting the end.
    const pid_t pid = startProgram(command, in, out[1], err[1]);
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    Descriptor outRead(out[0]);
    Descriptor errRead(err[0]);
    const auto deadline = Clock::now() + wait;
    std::string* sinks[] = {&run.out, &run.err};
    // Entry i belongs to sinks[i]; the two arrays must keep the same order.
    pollfd entries[] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const int left = remainingMs(deadline);
        // The time is up: the output read so far is returned, with run.status at its initial
        // value.
        if (left <= 0) {
            killAndCollect(pid);
            return run;
        }
        if (::poll(entries, 2, left) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe shows as POLLHUP without POLLIN, so any event leads to a read, and a
            // read of 0 bytes tells the end. poll skips an entry whose descriptor is -1.
            if (entries[i].fd < 0 || entries[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(entries[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                entries[i].fd = -1;
                --open;
            }
        }
    }
    run.status = exitStatusOf(pid);
    return run;
}

}  // namespace

// body runs in a forked copy of the test, so what it changes in memory is lost; only its status
// and its two output files come back.
ChildOutcome runInChild(const std::function<int()>& body) {
    TempDir dir;
    const std::string outFile = dir.write("out", "");
    const std::string errFile = dir.write("err", "");
    // Text still in the stdio buffers would be copied by the fork and written a second time, into
    // the child's files.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With files instead of pipes the child never waits for a reader, however much it writes
        // before the parent collects it.
        const int out = ::open(outFile.c_str(), O_WRONLY);
        const int err = ::open(errFile.c_str(), O_WRONLY);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        const int status = body();
        // _exit does not flush stdio, so it is done by hand. _exit is used because a normal exit
        // would run the exit handlers of the copied test process.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    ChildOutcome outcome;
    int status = 0;
    // A signal handled by the test may interrupt the wait; it is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A body that returns 3 gives exited true, exitStatus 3 and signal 0; one that aborts gives
    // false, -1 and SIGABRT.
    outcome.exited = WIFEXITED(status);
    outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = readFile(outFile);
    outcome.err = readFile(errFile);
    return outcome;
}

ProgramRun runProgram(const std::vector<std::string>& command, const std::string& input,
                      std::chrono::milliseconds wait) {
    return runWithOutput(command, input, wait, nullptr);
}

bool fullOutputAvailable() { return ::access(kFullDevice, W_OK) == 0; }

// run.out stays empty here, since the output goes to the device; the status and run.err show how
// the program took the failed writes.
ProgramRun runToFullOutput(const std::vector<std::string>& command) {
    return runWithOutput(command, "", kGenerousWait, kFullDevice);
}

// The command has a terminal as its standard output alone; its input and its errors are /dev/null.
ProgramRun runOnTerminal(const std::vector<std::string>& command, std::chrono::milliseconds wait) {
    ProgramRun run;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test.
    Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return run;
    }
    Descriptor terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Raw mode turns off the output processing that would make CR LF of each LF, so the bytes
    // arrive as the program wrote them.
    termios mode{};
    if (!terminal || ::tcgetattr(terminal.get(), &mode) != 0) {
        return run;
    }
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal.get(), TCSANOW, &mode);
    const pid_t pid = startProgram(command, -1, terminal.get(), -1);
    // The test's own copy of the far end would keep the terminal open after the program has ended,
    // and the read below would not fail.
    terminal.reset();
    // The terminal's far end closes when the program ends: a read then fails.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        pollfd entry{master.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready <= 0) {
            // 0 means the time ran out; a negative result, such as an interrupted poll, is tried
            // again.
            if (ready == 0) {
                killAndCollect(pid);
                return run;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(master.get(), chunk, sizeof chunk);
        // The usual way out of the loop, after which the program only has to be collected.
        if (n <= 0) {
            break;
        }
        run.out.append(chunk, static_cast<std::size_t>(n));
    }
    run.status = exitStatusOf(pid);
    return run;
}

bool terminalAvailable() { return true; }

// The limit does not bind root, so root gives up its rights first: the group before the user,
// because after setuid the right to change the group is gone. This cannot be undone in the
// process, which makes it a call for a child such as runInChild's.
bool forbidNewThreads() {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return false;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    // Only the soft limit falls to 0, which stops new threads but leaves running ones alone. The
    // hard limit stays, so that allowNewThreads can go back up to it.
    limit.rlim_cur = 0;
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

bool allowNewThreads() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    // Raising the soft limit as far as the hard one needs no privilege, so this works after the
    // user was changed.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

PipedProgram::PipedProgram(const std::vector<std::string>& command) {
    // A write to a program that has ended must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // -1 marks an end not made yet, so that a failure half way closes just those that exist.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
    }
    pid_ = startProgram(command, in[0], out[1], err[1]);
    // The program's ends must be closed here, or the readers would never see the end of its
    // outputs.
    for (int fd : {in[0], out[1], err[1]}) {
        ::close(fd);
    }
    inFd_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
    // No program was started: started_ stays unset, so waitForEnd returns at once, and with inFd_
    // at -1 write returns false.
    if (pid_ <= 0) {
        for (int fd : {inFd_, out_.fd, err_.fd}) {
            ::close(fd);
        }
        inFd_ = -1;
        return;
    }
    // The threads come last, when the descriptors they read are in place.
    started_ = true;
    out_.reader = std::thread([this] { read(out_); });
    err_.reader = std::thread([this] { read(err_); });
}

// Goes on after a partial write until the whole text is taken. It may block on a full pipe, but
// the reader threads keep emptying the outputs meanwhile. Once the input is closed it returns
// false, even for an empty text.
bool PipedProgram::write(const std::string& text) {
    std::size_t done = 0;
    while (inFd_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(inFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return inFd_ >= 0;
}

void PipedProgram::closeInput() {
    if (inFd_ >= 0) {
        ::close(inFd_);
        // Makes a second call harmless; the destructor calls this again.
        inFd_ = -1;
    }
}

int PipedProgram::readSome(int fd, char* buffer, int size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (n >= 0 || errno != EINTR) {
            // The reader owns its descriptor: it is closed here at the end or on an error, so
            // after a result of 0 or less it must not be read again.
            if (n <= 0) {
                ::close(fd);
            }
            return static_cast<int>(n);
        }
    }
}

// Called when both outputs have ended; a program ended by a signal gives -1.
int PipedProgram::collect() { return exitStatusOf(pid_); }

void PipedProgram::kill() {
    if (pid_ > 0 && !ended_) {
        killAndCollect(pid_);
        ended_ = true;
    }
}

ServerProcess::ServerProcess(const std::string& directory, const Options& options) {
    int console[2];
    int errors[2] = {-1, -1};
    if (::pipe2(console, O_CLOEXEC) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0 ||
        (options.separateErrors && ::pipe2(errors, O_CLOEXEC) != 0)) {
        return;
    }
    std::vector<std::string> argumentText = command(options);
    std::vector<char*> argv = argvOf(argumentText);
    std::vector<std::string> environmentText;
    for (char** e = environ; *e != nullptr; ++e) {
        environmentText.emplace_back(*e);
    }
    environmentText.insert(environmentText.end(), options.environment.begin(),
                           options.environment.end());
    // LISTEN_PID names the child: written in it, into room made here.
    constexpr const char* kListenPid = "LISTEN_PID=";
    if (options.inheritedListener >= 0) {
        environmentText.emplace_back("LISTEN_FDS=1");
        // The blanks are room for the number, as the child must not allocate. For pid 4242 the
        // child writes LISTEN_PID=4242 and a NUL, which cuts off the remaining blanks.
        environmentText.emplace_back(std::string(kListenPid) + std::string(20, ' '));
    }
    std::vector<char*> envp = argvOf(environmentText);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(console[1], STDOUT_FILENO);
        ::dup2(options.separateErrors ? errors[1] : console[1], STDERR_FILENO);
        // This is the socket activation protocol: passed descriptors start at 3, and LISTEN_PID
        // must equal the server's own pid. dup2 clears close-on-exec on the copy, but does nothing
        // when both numbers are 3, hence the separate fcntl.
        if (options.inheritedListener >= 0) {
            // The last element is the closing null, and the one before it is LISTEN_PID, so that
            // entry must stay the last one added.
            char* pidText = envp[envp.size() - 2];
            std::snprintf(pidText, std::strlen(pidText) + 1, "%s%ld", kListenPid,
                          static_cast<long>(::getpid()));
            // Descriptor 3, open across the exec (the console's descriptors
            // are 1 and 2 by now).
            if (options.inheritedListener == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(options.inheritedListener, 3);
            }
        }
        if (options.closeStdin) {
            ::close(STDIN_FILENO);
        }
        // A value of 0 or less leaves the inherited limit. Soft and hard limit are set alike, so
        // an unprivileged server cannot raise its own again.
        for (const auto& [resource, value] : {std::pair{RLIMIT_NOFILE, options.openFileLimit},
                                              std::pair{RLIMIT_AS, options.addressSpaceLimit}}) {
            if (value > 0) {
                const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
                ::setrlimit(resource, &limit);
            }
        }
        // Status 126 tells a directory that could not be entered from 127, a program that could
        // not be started.
        if (::chdir(directory.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(console[1]);
    // With the write end closed here, the reader sees the end once the server's copies are gone,
    // and at once if the fork failed.
    consoleFd_ = console[0];
    if (options.separateErrors) {
        ::close(errors[1]);
        errorsFd_ = errors[0];
    }
    startReaders();
}

// The kill comes first, so that the pipes end and the readers can be joined; the descriptors are
// closed after that, when no thread uses them.
ServerProcess::~ServerProcess() {
    stop();
    {
        // A paused reader reads on to the end of the pipe.
        std::lock_guard<std::mutex> lock(mutex_);
        pauseWanted_ = false;
        changed_.notify_all();
    }
    joinReaders();
    for (int fd : {consoleFd_, errorsFd_, wakeFds_[0], wakeFds_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Runs in one thread for each pipe. Only the console's thread obeys pause and close requests and
// watches the wake pipe.
void ServerProcess::readPipe(int fd, std::string& text, bool& closed, bool isConsole) {
    char chunk[8192];
    for (;;) {
        if (isConsole) {
            std::unique_lock<std::mutex> lock(mutex_);
            // paused_ is true only while this thread waits here, so once pauseConsole has seen it,
            // nothing more is read until resumeConsole or closeConsole.
            paused_ = pauseWanted_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !pauseWanted_ || closeWanted_; });
            paused_ = false;
            // Closing in the reading thread itself means that no poll or read is using the
            // descriptor at that moment.
            if (closeWanted_) {
                ::close(consoleFd_);
                consoleFd_ = -1;
                closed = true;
                changed_.notify_all();
                return;
            }
        }
        // For the error pipe poll gets one entry, so entries[1].revents stays 0 and the wake
        // branch is not taken.
        pollfd entries[] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(entries, isConsole ? 2 : 1, -1) < 0) {
            continue;
        }
        // The wake byte is taken out and the loop starts over, so a request is looked at before
        // more output is read.
        if ((entries[1].revents & POLLIN) != 0) {
            char wake = 0;
            (void)!::read(wakeFds_[0], &wake, 1);
            continue;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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
    // Set before the byte is written, so that the woken reader finds the request. Without the byte
    // the reader could stay in its unlimited poll. If the console has already ended, the wait
    // below returns at once.
    pauseWanted_ = true;
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
    changed_.wait(lock, [&] { return paused_ || consoleClosed_; });
}

void ServerProcess::resumeConsole() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseWanted_ = false;
    changed_.notify_all();
}

void ServerProcess::closeConsole() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The byte wakes a reader that is in poll, the notification one that is paused; either then
    // closes the pipe and sets consoleClosed_.
    closeWanted_ = true;
    pauseWanted_ = true;
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
    changed_.notify_all();
    changed_.wait(lock, [&] { return consoleClosed_; });
}

void ServerProcess::signal(int number) {
    // A collected pid may belong to another process by now, so it gets no signal.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, number);
    }
}

// Returns -1 when the time runs out, and may then be called again. A paused console cannot show
// its end, so it has to be resumed first. After success the status is kept and returned by later
// calls.
int ServerProcess::waitForExit(std::chrono::milliseconds wait) {
    if (exited_) {
        return status_;
    }
    {
        // The output pipes close when the process ends.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, wait,
                               [&] { return consoleClosed_ && errorsClosed_ && !paused_; })) {
            return -1;
        }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    exited_ = true;
    status_ = statusOf(status);
    return status_;
}

bool ServerProcess::running() {
    if (exited_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the server runs. When it has ended this call collects
    // it, so the status is kept for waitForExit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = statusOf(status);
        return false;
    }
    return true;
}

// May be called repeatedly. The status becomes 137 unless the server had already ended by itself,
// in which case its own status is kept. The readers are left to the destructor.
void ServerProcess::stop() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        status_ = statusOf(status);
    }
}

}  // namespace testsupport
