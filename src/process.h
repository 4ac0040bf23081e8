// Running other programs: look a program up on PATH, start it without a shell,
// wait for its end, and say how it went.
//
// POSIX and the standard library only. Every child gets exactly descriptors
// 0, 1 and 2 (stdin is the null device), an empty signal mask and default
// signal dispositions, and is reaped exactly once by the call that started it.
// Commands are independent values: any number may run at once on any threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace process {

struct Outcome {
    // Empty when the command started and exited with status 0; otherwise one
    // line saying why it failed ("exit status 3", "signal: killed", ...).
    std::optional<std::string> failure;
    // Every byte the command wrote to stdout and stderr, in the order written.
    // Empty when output was discarded or the command never started.
    std::string output;

    bool succeeded() const { return !failure; }
};

class Command {
public:
    // Looks `program` up on PATH now, unless it holds a slash. A failed lookup
    // is kept and reported by run(), which then starts nothing.
    static Command prepare(std::string program, std::vector<std::string> arguments);

    // stdout and stderr go to the null device.
    Outcome run() const;
    // stdout and stderr share one pipe that is read to its end: this returns
    // once the command has exited and every process holding the pipe closed it.
    Outcome runCapturingOutput() const;

    const std::string& resolvedPath() const { return path_; }

private:
    enum class Output { discard, capture };
    Outcome execute(Output output) const;

    std::vector<std::string> argv_;      // the name as written, then the arguments
    std::string path_;                   // what the lookup found
    std::optional<std::string> lookupFailure_;
};

} // namespace process
