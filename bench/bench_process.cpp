// What the command runner costs over bare posix_spawn, measured side by side in
// one process: starting /bin/true with output discarded, and capturing 64 MiB.
//
// Rounds alternate which side goes first and each side's figure is the median
// over rounds, so a burst of load on the machine lands on one round, not on
// one side. Prints "ratio run_vs_raw X" and "ratio capture_vs_raw X", X being
// our time over the bare one.
//
// --quick runs each side once with the smallest counts: it proves that the
// benchmark still builds, runs and prints (make test does this), and its
// figures mean nothing.

#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
    int runRounds;
    int spawnsPerRound;
    int captureRounds;
    std::size_t captureBytes;
};
constexpr Counts full{9, 250, 15, 64 * 1024 * 1024};
constexpr Counts quick{1, 5, 1, 1024 * 1024};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_process: %s\n", what);
    std::exit(1);
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    return status;
}

void rawRun()
{
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
        fail("posix_spawn /bin/true");
    if (waitFor(pid) != 0)
        fail("/bin/true failed");
}

std::string rawCapture(const std::string& captureCount)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("head"), const_cast<char*>("-c"), const_cast<char*>(captureCount.c_str()),
                    const_cast<char*>("/dev/zero"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/usr/bin/head", &actions, nullptr, argv, environ) != 0)
        fail("posix_spawn head");
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);

    std::string output;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count > 0)
            output.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0)
            break;
        else if (errno != EINTR)
            fail("read");
    }
    ::close(ends[0]);
    if (waitFor(pid) != 0)
        fail("head failed");
    return output;
}

double secondsFor(const std::function<void()>& work)
{
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Comparison {
    double ours;
    double raw;
};

Comparison compare(int rounds, const std::function<void()>& ours, const std::function<void()>& raw)
{
    ours(); // warm up page cache and allocator before anything counts
    raw();
    std::vector<double> oursTimes;
    std::vector<double> rawTimes;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            oursTimes.push_back(secondsFor(ours));
            rawTimes.push_back(secondsFor(raw));
        } else {
            rawTimes.push_back(secondsFor(raw));
            oursTimes.push_back(secondsFor(ours));
        }
    }
    return {median(oursTimes), median(rawTimes)};
}

} // namespace

int main(int argc, char* argv[])
{
    const bool isQuick = argc == 2 && std::string(argv[1]) == "--quick";
    if (argc > 1 && !isQuick)
        fail("usage: bench_process [--quick]");
    const Counts counts = isQuick ? quick : full;
    const int spawnsPerRound = counts.spawnsPerRound;
    const std::size_t captureBytes = counts.captureBytes;
    const std::string captureCount = std::to_string(captureBytes);

    const process::Command truth = process::Command::prepare("/bin/true", {});
    const Comparison run = compare(counts.runRounds,
        [&] {
            for (int i = 0; i < spawnsPerRound; ++i)
                if (!truth.run().succeeded())
                    fail("run /bin/true failed");
        },
        [&] {
            for (int i = 0; i < spawnsPerRound; ++i)
                rawRun();
        });
    std::printf("run /bin/true: ours %.1f us, raw %.1f us per start\n", run.ours / spawnsPerRound * 1e6,
                run.raw / spawnsPerRound * 1e6);
    std::printf("ratio run_vs_raw %.3f\n", run.ours / run.raw);

    const process::Command flood = process::Command::prepare("/usr/bin/head", {"-c", captureCount, "/dev/zero"});
    const Comparison capture = compare(counts.captureRounds,
        [&] {
            if (flood.runCapturingOutput().output.size() != captureBytes)
                fail("capture came back short");
        },
        [&] {
            if (rawCapture(captureCount).size() != captureBytes)
                fail("raw capture came back short");
        });
    std::printf("capture %zu MiB: ours %.1f ms, raw %.1f ms\n", captureBytes / (1024 * 1024), capture.ours * 1e3,
                capture.raw * 1e3);
    std::printf("ratio capture_vs_raw %.3f\n", capture.ours / capture.raw);
    std::fflush(stdout);
    return 0;
}
