#include "process.h"

#include "failure_text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace process {
namespace {

// Owns one file descriptor and closes it when it goes out of scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A descriptor the child's 0, 1 or 2 is copied from must not itself be 0, 1 or
// 2 (as it is when we were started with those closed), or setting up one of
// the child's standard descriptors could overwrite the source of another.
int moveAboveStandardDescriptors(Descriptor& descriptor)
{
    if (descriptor.get() > STDERR_FILENO)
        return 0;
    const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return errno;
    descriptor.reset(moved);
    return 0;
}

// `access` is O_RDONLY for the child's standard input, so that a tool
// reading it gets end-of-file, and O_WRONLY for output that is discarded.
int openNullDevice(int access, Descriptor& out)
{
    out.reset(::open("/dev/null", access | O_CLOEXEC));
    if (out.get() < 0)
        return errno;
    return moveAboveStandardDescriptors(out);
}

int openPipe(Descriptor& readEnd, Descriptor& writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    if (const int error = moveAboveStandardDescriptors(readEnd))
        return error;
    return moveAboveStandardDescriptors(writeEnd);
}

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)
        && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

struct Lookup {
    std::string path;
    std::optional<std::string> failure;
};

// PATH entries are tried in order; an empty entry means the current directory.
// A program found through a relative entry is refused rather than run, so a
// command never picks up whatever happens to sit in the working directory.
Lookup lookUp(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return {name, std::nullopt};
    // The program never changes its environment once running, so reading it
    // here, and passing environ to the child below, is safe on any thread.
    const char* searchPath = std::getenv("PATH");
    if (searchPath == nullptr || *searchPath == '\0')
        return {{}, failure_text::notFoundOnPath(name)};

    std::string_view rest = searchPath;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        const bool relative = entry.empty() || entry.front() != '/';
        std::string candidate;
        candidate.reserve(entry.size() + name.size() + 2);
        candidate.append(entry.empty() ? std::string_view(".") : entry);
        if (!candidate.ends_with('/'))
            candidate.push_back('/');
        candidate.append(name);
        if (isExecutableFile(candidate)) {
            if (relative)
                return {{}, failure_text::foundRelativeToCurrentDirectory(name)};
            return {std::move(candidate), std::nullopt};
        }
        if (colon == std::string_view::npos)
            return {{}, failure_text::notFoundOnPath(name)};
        rest.remove_prefix(colon + 1);
    }
}

// The spawn attributes and file actions, released however spawning ends.
class SpawnSetup {
public:
    SpawnSetup()
    {
        error_ = ::posix_spawn_file_actions_init(&actions_);
        if (error_ != 0)
            return;
        actionsReady_ = true;
        error_ = ::posix_spawnattr_init(&attributes_);
        attributesReady_ = error_ == 0;
    }
    ~SpawnSetup()
    {
        if (attributesReady_)
            ::posix_spawnattr_destroy(&attributes_);
        if (actionsReady_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with an empty signal mask and every signal at its
    // default, whatever this program blocks or ignores, and holds nothing but
    // descriptors 0, 1 and 2, even descriptors opened without O_CLOEXEC.
    int configure(int input, int output)
    {
        if (error_ != 0)
            return error_;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        const int steps[] = {
            ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
            ::posix_spawnattr_setsigmask(&attributes_, &none),
            ::posix_spawnattr_setsigdefault(&attributes_, &all),
            ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO),
            ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO),
            ::posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO),
            ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1),
        };
        for (const int error : steps)
            if (error != 0)
                return error;
        return 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_ {};
    posix_spawnattr_t attributes_ {};
    bool actionsReady_ = false;
    bool attributesReady_ = false;
    int error_ = 0;
};

// A started child. It is reaped exactly once, by waitpid on its own pid, at
// the latest when this goes out of scope, so an early return leaves no zombie.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        int status = 0;
        wait(status);
    }

    // Returns 0 and the wait status, or the error number of waitpid.
    int wait(int& status)
    {
        if (pid_ <= 0)
            return ECHILD;
        for (;;) {
            if (::waitpid(pid_, &status, 0) == pid_) {
                pid_ = -1;
                return 0;
            }
            if (errno != EINTR) {
                pid_ = -1;
                return errno;
            }
        }
    }

private:
    pid_t pid_;
};

// Reads until every writer has closed the pipe. Returns 0 or read's error number.
// Data goes through a small buffer and is appended, so the string only ever
// holds what was written: growing it ahead of the data to read into it directly
// zero-fills room that may never be used, up to as much again as the output,
// and those page faults made large captures about twice as slow.
int readToEnd(int fd, std::string& out)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0)
            out.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
}

std::optional<std::string> describeEnd(int status)
{
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0)
            return std::nullopt;
        return failure_text::exitStatus(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status))
        return failure_text::killedBySignal(WTERMSIG(status), WCOREDUMP(status));
    return failure_text::exitStatus(-1);
}

Outcome failed(std::string text, std::string output = {})
{
    return {std::move(text), std::move(output)};
}

} // namespace

Command Command::prepare(std::string program, std::vector<std::string> arguments)
{
    Command command;
    Lookup found = lookUp(program);
    command.path_ = std::move(found.path);
    command.lookupFailure_ = std::move(found.failure);
    command.argv_.reserve(arguments.size() + 1);
    command.argv_.push_back(std::move(program));
    for (std::string& argument : arguments)
        command.argv_.push_back(std::move(argument));
    return command;
}

Outcome Command::run() const
{
    return execute(Output::discard);
}

Outcome Command::runCapturingOutput() const
{
    return execute(Output::capture);
}

Outcome Command::execute(Output output) const
{
    if (lookupFailure_)
        return failed(*lookupFailure_);

    Descriptor nullInput;
    if (const int error = openNullDevice(O_RDONLY, nullInput))
        return failed(failure_text::stepFailed("open /dev/null", error));
    Descriptor readEnd;
    Descriptor writeEnd;
    if (output == Output::capture) {
        if (const int error = openPipe(readEnd, writeEnd))
            return failed(failure_text::stepFailed("pipe", error));
    } else if (const int error = openNullDevice(O_WRONLY, writeEnd)) {
        return failed(failure_text::stepFailed("open /dev/null", error));
    }

    SpawnSetup setup;
    if (const int error = setup.configure(nullInput.get(), writeEnd.get()))
        return failed(failure_text::stepFailed("posix_spawn setup", error));

    std::vector<char*> argv;
    argv.reserve(argv_.size() + 1);
    for (const std::string& argument : argv_)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, path_.c_str(), setup.actions(), setup.attributes(),
                                        argv.data(), environ))
        return failed(failure_text::spawnRefused(path_, error));
    Child child(pid);
    // Only the child may hold the write end now, or the read would never end.
    writeEnd.reset();
    nullInput.reset();

    std::string captured;
    if (output == Output::capture) {
        const int readError = readToEnd(readEnd.get(), captured);
        // After a failed read the child may still be writing: without a
        // reader it gets EPIPE instead of blocking, so the wait can end.
        readEnd.reset();
        if (readError != 0) {
            int ignored = 0;
            child.wait(ignored);
            return failed(failure_text::stepFailed("read", readError), std::move(captured));
        }
    }

    int status = 0;
    if (const int error = child.wait(status))
        return failed(failure_text::stepFailed("waitpid", error), std::move(captured));
    return {describeEnd(status), std::move(captured)};
}

} // namespace process
