// The real woeid-server as a test runs it: started in a folder of its own in
// the mode of the test run, its console read line by line, stopped at the
// end. One query to it is in queries.h. What needs the system is in
// processes_posix.cpp and processes_windows.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace testsupport {

// A process of the system, by its number.
using ProcessId = int;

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
        // A listening socket handed to the server as a service manager
        // hands one (socket activation): at descriptor 3, with LISTEN_FDS=1
        // and LISTEN_PID the server's own. -1: none. POSIX only.
        int inheritedListener = -1;
        // Another program of the build to start in the server's place, as
        // programPath names it ("examples/event_echo_server"); it takes the
        // arguments alone, without the mode's.
        std::string program;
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
    // The command line: the server, the mode's arguments, then the options'.
    std::vector<std::string> command(const Options& options) const;
    // Reads a pipe into text until it ends; the console reader also obeys
    // pause and close requests, which reach it through wakeFd_.
    void readPipe(int fd, std::string& text, bool& closed, bool isConsole);
    // Starts the readers of the pipes the constructor opened.
    void startReaders();
    // Joins the readers, once the process has ended.
    void joinReaders();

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

// A running server with one raw client connected to it; a test takes the
// two apart:
//   ServerAndClient connected(kList);
//   ASSERT_TRUE(connected.ready());
//   auto& [server, client] = connected;
struct ServerAndClient {
    explicit ServerAndClient(const char* list, std::vector<std::string> extraArguments = {});
    bool ready() const { return server.process != nullptr && client; }

    RunningServer server;
    Descriptor client;
};

}  // namespace testsupport
