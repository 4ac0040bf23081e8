/*
 * Turns error numbers, exit codes and signal numbers into finished one-line messages by joining
 * fixed phrases with a name, a path or a table entry. Numbers go through one bounds-checked
 * lookup, which answers with an empty view when a table has no words for them. The public
 * functions that use a table then put the number itself in the text, so an unknown value still
 * gives a readable line. Messages about a failed spawn or step take their last part from the same
 * error description. Nothing here changes shared state, and every result is a string the caller
 * owns.
 */
#include "failure_text.h"

#include <array>
#include <string>

namespace failure_text {
namespace {

// Linux's descriptions, first letter lower-case, no full stop. Index = number.
// glibc's untranslated words (strerrordesc_np, sigdescr_np) are these for
// all but four once their first letter is lower-cased: "RFS specific error",
// "CPU time limit exceeded" and "I/O possible" begin with capitals, and
// errno 116 here is "stale NFS file handle", glibc's "Stale file handle".
// Those calls with a table of exceptions would say the same today, but
// leave every word to the C library of each release, whose wording is no
// promise (it renamed ESTALE's once already); the table says them once,
// exactly, and is what tests/test_process.cpp holds the program to.
constexpr std::array<std::string_view, 134> errorDescriptions = {
    "",
    "operation not permitted",
    "no such file or directory",
    "no such process",
    "interrupted system call",
    "input/output error",
    "no such device or address",
    "argument list too long",
    "exec format error",
    "bad file descriptor",
    "no child processes",
    "resource temporarily unavailable",
    "cannot allocate memory",
    "permission denied",
    "bad address",
    "block device required",
    "device or resource busy",
    "file exists",
    "invalid cross-device link",
    "no such device",
    "not a directory",
    "is a directory",
    "invalid argument",
    "too many open files in system",
    "too many open files",
    "inappropriate ioctl for device",
    "text file busy",
    "file too large",
    "no space left on device",
    "illegal seek",
    "read-only file system",
    "too many links",
    "broken pipe",
    "numerical argument out of domain",
    "numerical result out of range",
    "resource deadlock avoided",
    "file name too long",
    "no locks available",
    "function not implemented",
    "directory not empty",
    "too many levels of symbolic links",
    "", // 41 is unused on Linux
    "no message of desired type",
    "identifier removed",
    "channel number out of range",
    "level 2 not synchronized",
    "level 3 halted",
    "level 3 reset",
    "link number out of range",
    "protocol driver not attached",
    "no CSI structure available",
    "level 2 halted",
    "invalid exchange",
    "invalid request descriptor",
    "exchange full",
    "no anode",
    "invalid request code",
    "invalid slot",
    "", // 58 is unused on Linux
    "bad font file format",
    "device not a stream",
    "no data available",
    "timer expired",
    "out of streams resources",
    "machine is not on the network",
    "package not installed",
    "object is remote",
    "link has been severed",
    "advertise error",
    "srmount error",
    "communication error on send",
    "protocol error",
    "multihop attempted",
    "RFS specific error",
    "bad message",
    "value too large for defined data type",
    "name not unique on network",
    "file descriptor in bad state",
    "remote address changed",
    "can not access a needed shared library",
    "accessing a corrupted shared library",
    ".lib section in a.out corrupted",
    "attempting to link in too many shared libraries",
    "cannot exec a shared library directly",
    "invalid or incomplete multibyte or wide character",
    "interrupted system call should be restarted",
    "streams pipe error",
    "too many users",
    "socket operation on non-socket",
    "destination address required",
    "message too long",
    "protocol wrong type for socket",
    "protocol not available",
    "protocol not supported",
    "socket type not supported",
    "operation not supported",
    "protocol family not supported",
    "address family not supported by protocol",
    "address already in use",
    "cannot assign requested address",
    "network is down",
    "network is unreachable",
    "network dropped connection on reset",
    "software caused connection abort",
    "connection reset by peer",
    "no buffer space available",
    "transport endpoint is already connected",
    "transport endpoint is not connected",
    "cannot send after transport endpoint shutdown",
    "too many references: cannot splice",
    "connection timed out",
    "connection refused",
    "host is down",
    "no route to host",
    "operation already in progress",
    "operation now in progress",
    "stale NFS file handle",
    "structure needs cleaning",
    "not a XENIX named type file",
    "no XENIX semaphores available",
    "is a named type file",
    "remote I/O error",
    "disk quota exceeded",
    "no medium found",
    "wrong medium type",
    "operation canceled",
    "required key not available",
    "key has expired",
    "key has been revoked",
    "key was rejected by service",
    "owner died",
    "state not recoverable",
    "operation not possible due to RF-kill",
    "memory page has hardware error",
};

// The position is the signal number, so 9 gives "killed" and 15 "terminated"; the numbering is
// that of Linux on x86 and Arm. Adding or dropping an entry in the middle shifts the words of
// every later signal. The array ends at 31, so real-time signals have no entry and are reported by
// number.
constexpr std::array<std::string_view, 32> signalDescriptions = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// N is deduced from the table passed in, so the bound follows each array's own size. The returned
// view points into string literals, which live as long as the program, so it never dangles.
template <std::size_t N>
std::string_view lookUp(const std::array<std::string_view, N>& table, int number)
{
    // With the 134 error entries, 133 is the last number let through and 134 gives an empty view.
    // Unused numbers inside the range, such as 41, pass this test but hold "", so callers see one
    // and the same "no words" answer for both.
    if (number <= 0 || static_cast<std::size_t>(number) >= N)
        return {};
    return table[static_cast<std::size_t>(number)];
}

// The name goes between the quotes unchanged, with nothing escaped. The explicit std::string is
// needed because a string_view does not join a literal with +.
std::string quoted(std::string_view name)
{
    return "\"" + std::string(name) + "\"";
}

} // namespace

std::string errorDescription(int error)
{
    const std::string_view words = lookUp(errorDescriptions, error);
    // 13 gives "permission denied", while 41, 200 and -1 give "errno 41", "errno 200" and "errno
    // -1".
    return words.empty() ? "errno " + std::to_string(error) : std::string(words);
}

std::string notFoundOnPath(std::string_view name)
{
    // "$PATH" is literal text in the message; the variable's value is not inserted.
    return "exec: " + quoted(name) + ": executable file not found in $PATH";
}

std::string foundRelativeToCurrentDirectory(std::string_view name)
{
    return "exec: " + quoted(name) + ": cannot run executable found relative to current directory";
}

// The path stands without quotes, unlike the names in the two messages above: "/opt/x" with error
// 8 reads "fork/exec /opt/x: exec format error".
std::string spawnRefused(std::string_view path, int error)
{
    return "fork/exec " + std::string(path) + ": " + errorDescription(error);
}

// Expects the exit code already extracted with WEXITSTATUS. A raw wait status would be printed as
// it is, 256 for a command that exited with 1.
std::string exitStatus(int status)
{
    return "exit status " + std::to_string(status);
}

std::string killedBySignal(int signal, bool coreDumped)
{
    const std::string_view words = lookUp(signalDescriptions, signal);
    // Signal 11 gives "signal: segmentation fault"; 34, beyond the table, gives "signal: signal
    // 34", the word appearing twice because the prefix is always added.
    std::string text = "signal: " + (words.empty() ? "signal " + std::to_string(signal) : std::string(words));
    // The suffix depends on the caller's flag alone, so it also follows a signal known only by
    // number.
    if (coreDumped)
        text += " (core dumped)";
    return text;
}

std::string stepFailed(std::string_view step, int error)
{
    return std::string(step) + ": " + errorDescription(error);
}

} // namespace failure_text
