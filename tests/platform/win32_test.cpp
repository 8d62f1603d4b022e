// The rest of the system surface: comparison with ASCII folding only, the
// recursive lock, thread start and its failure, and the time of day.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/child_processes.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

// The library promises only the sign of a comparison, so results are cut down to -1, 0 or 1 before
// they are compared: -32 gives 0 - 1 = -1.
int sign(int value) { return (value > 0) - (value < 0); }

struct CompareCase {
    const char* left;
    const char* right;
    int sign;
};

// Folding is to lower case, so '_' (between 'Z' and 'a') sorts before letters.
constexpr CompareCase kCompareCases[] = {
    {"", "", 0},
    {"abc", "ABC", 0},
    {"Hello World", "hELLO wORLD", 0},
    {"ZURICH", "zurich", 0},
    {"abc", "abd", -1},
    {"ABD", "abc", 1},
    {"a", "", 1},
    {"", "a", -1},
    {"abc", "ABCD", -1},
    {"_", "A", -1},
    {"[", "a", -1},
    {"@", "`", -1},
    // Bytes from 0x80 up are compared as they are, and above every ASCII byte.
    {"\xC4", "\xE4", -1},
    {"\xE4", "\xC4", 1},
    {"\xC4", "\xC4", 0},
    {"\xE4", "a", 1},
    {"\x80", "\x7F", 1},
    {"stra\xDF"
     "e",
     "STRASSE", 1},
    {"I", "i", 0},
};

// EXPECT rather than ASSERT, so that one run shows every row that fails. The context tells which
// locale was set at the time.
void expectAsciiFolding(const std::string& context) {
    for (const CompareCase& c : kCompareCases) {
        EXPECT_EQ(sign(platform::_stricmp(c.left, c.right)), c.sign)
            << context << ": \"" << c.left << "\" against \"" << c.right << '"';
    }
}

TEST(CaseInsensitiveCompare, FoldsOnlyAsciiLetters) { expectAsciiFolding("C locale"); }

// Locales whose own folding differs: a Turkish capital I folds to a dotless i,
// Latin-1 folds its accented capitals. None of that may leak in.
TEST(CaseInsensitiveCompare, FoldsOnlyAsciiLettersWhateverTheLocale) {
    const char* locales[] = {"tr_TR.ISO-8859-9", "tr_TR.UTF-8", "de_DE.ISO-8859-1",
                             "en_US.ISO-8859-1", "C.UTF-8"};
    int tried = 0;
    for (const char* name : locales) {
        // A null answer means that the locale is not installed; the current one then stays in
        // force, so running the table would prove nothing new.
        if (std::setlocale(LC_ALL, name) == nullptr) {
            continue;
        }
        ++tried;
        expectAsciiFolding(name);
    }
    // The locale belongs to the whole process, so it is put back before other tests run.
    std::setlocale(LC_ALL, "C");
    if (tried == 0) {
        GTEST_SKIP() << "no locale with other folding is installed";
    }
}

// A lock that is not recursive would block for good at the second enter. Each enter needs its own
// leave, hence the two at the end.
TEST(CriticalSection, ItsOwnerMayEnterAgain) {
    platform::CRITICAL_SECTION section;
    platform::InitializeCriticalSection(&section);
    platform::EnterCriticalSection(&section);
    platform::EnterCriticalSection(&section);
    platform::LeaveCriticalSection(&section);
    platform::LeaveCriticalSection(&section);
    // Fully left: another thread gets in.
    auto other = std::async(std::launch::async, [&] {
        // This has to be another thread: the owner would get in again even if one hold were left
        // over.
        platform::EnterCriticalSection(&section);
        platform::LeaveCriticalSection(&section);
    });
    EXPECT_EQ(other.wait_for(kGenerousWait), std::future_status::ready);
    platform::DeleteCriticalSection(&section);
}

// Each round takes the section twice and splits its read from its write around the inner leave.
// Were the inner leave to release the section, two threads could both read 5 and both write 6, and
// an increment would be lost.
TEST(CriticalSection, KeepsOtherThreadsOut) {
    platform::CRITICAL_SECTION section;
    platform::InitializeCriticalSection(&section);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;  // guarded by section only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                platform::EnterCriticalSection(&section);
                platform::EnterCriticalSection(&section);
                const long seen = counter;
                platform::LeaveCriticalSection(&section);
                // Only the outer hold protects this write.
                counter = seen + 1;
                platform::LeaveCriticalSection(&section);
            }
        });
    }
    // All threads are joined before the counter is read, so the read below needs no lock.
    for (std::thread& t : threads) {
        t.join();
    }
    // 4 threads of 20000 rounds make 80000; lost updates leave less.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    platform::DeleteCriticalSection(&section);
}

// What a started thread saw, handed back once it has run.
struct ThreadReport {
    std::mutex mutex;
    std::condition_variable ran;
    // Makes the wait right even if the thread notifies before the wait begins, or if the wait
    // wakes for no reason.
    bool done = false;
    void* argument = nullptr;
    int detachState = -1;

    // False means that the thread did not report in time. After true, the fields may be read
    // without the lock, as they were written under it before done was set.
    bool waitUntilRun() {
        std::unique_lock<std::mutex> lock(mutex);
        return ran.wait_for(lock, kGenerousWait, [&] { return done; });
    }
};

// The entry's only parameter is itself under test, so the report travels through this global. It
// is set before a start and changed only after that thread has reported.
ThreadReport* reportFor = nullptr;

unsigned recordStart(void* argument) {
    ThreadReport& report = *reportFor;
    pthread_attr_t attributes;
    // Stays -1 if the attributes cannot be read, which then fails the comparison with the detached
    // state.
    int state = -1;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getdetachstate(&attributes, &state);
        pthread_attr_destroy(&attributes);
    }
    std::lock_guard<std::mutex> lock(report.mutex);
    report.argument = argument;
    report.detachState = state;
    report.done = true;
    // Notified with the lock still held, so the waiter cannot return, and its report cannot go
    // away, in the middle of the call.
    report.ran.notify_all();
    return 0;
}

TEST(ThreadStart, RunsTheEntryWithItsArgumentOnADetachedThread) {
    ThreadReport first;
    ThreadReport second;
    int argumentA = 0;
    int argumentB = 0;
    unsigned idA = 0;
    unsigned idB = 0;

    reportFor = &first;
    ASSERT_NE(platform::_beginthreadex(nullptr, 0, recordStart, &argumentA, 0, &idA), 0u);
    ASSERT_TRUE(first.waitUntilRun());
    reportFor = &second;
    ASSERT_NE(platform::_beginthreadex(nullptr, 0, recordStart, &argumentB, 0, &idB), 0u);
    ASSERT_TRUE(second.waitUntilRun());

    EXPECT_EQ(first.argument, &argumentA);
    EXPECT_EQ(second.argument, &argumentB);
    EXPECT_EQ(first.detachState, PTHREAD_CREATE_DETACHED);
    EXPECT_EQ(second.detachState, PTHREAD_CREATE_DETACHED);
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idB, 0u);
    // The first thread may have ended by now; the identifiers must differ all the same.
    EXPECT_NE(idA, idB);
}

// If this ran, its text would spoil the output the parent compares.
unsigned neverRun(void*) {
    std::printf("ran");
    return 0;
}

TEST(ThreadStart, AThreadThatCannotStartGivesZeroAndTheErrorNumber) {
    constexpr int kCannotLimitThreads = 77;
    // Done in a child process, so that the ban on new threads does not reach the other tests.
    const ChildOutcome outcome = runInChild([] {
        if (!forbidNewThreads()) {
            return kCannotLimitThreads;
        }
        // Not zero, so that a call that clears the identifier on failure is noticed. Likewise
        // errno is cleared so that the number printed comes from the call.
        unsigned id = 77;
        errno = 0;
        const std::uintptr_t thread =
            platform::_beginthreadex(nullptr, 0, neverRun, nullptr, 0, &id);
        std::printf("%s %d %u", thread == 0 ? "zero" : "thread", errno, id);
        return 0;
    });
    ASSERT_TRUE(outcome.exited);
    if (outcome.exitStatus == kCannotLimitThreads) {
        GTEST_SKIP() << "cannot limit the number of threads here";
    }
    // No thread, the system's reason, and the identifier left as it was.
    EXPECT_EQ(outcome.out, "zero " + std::to_string(EAGAIN) + " 77");
}

// Each reading is taken between two readings of the system clock and must lie between them.
TEST(TimeOfDay, FollowsTheSystemClockInMilliseconds) {
    for (int i = 0; i < 1000; ++i) {
        std::timespec before{};
        std::timespec after{};
        platform::__timeb64 reading{};
        ::clock_gettime(CLOCK_REALTIME, &before);
        platform::_ftime64(&reading);
        ::clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_LT(reading.millitm, 1000);
        // Seconds and the part below a second join into one number: 12 s and 345 ms give 12345.
        const std::int64_t ms = reading.time * 1000 + reading.millitm;
        // Both bounds are cut to whole milliseconds like the reading, so one taken within the same
        // millisecond as a bound still passes.
        ASSERT_GE(ms, static_cast<std::int64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
        ASSERT_LE(ms, static_cast<std::int64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);
    }
}

}  // namespace
