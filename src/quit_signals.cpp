#include "quit_signals.h"

#include "failure_text.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// Closing the window ends the program with _exit(0) without waiting for
// anything (see main), so a signal can do exactly that itself: _exit is safe
// to call from a signal handler, on whichever thread receives it, and works
// even before the event loop runs.
void exitAsOnClose(int)
{
    ::_exit(0);
}

} // namespace

std::optional<std::string> quitOnInterruptTerminationOrHangup()
{
    struct sigaction action {};
    action.sa_handler = exitAsOnClose;
    sigemptyset(&action.sa_mask);
    // SIGHUP too: a panel started from a terminal, through sudo say, goes
    // when that terminal is closed, like the other programs started in it.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return failure_text::stepFailed("sigaction", errno);
    }
    return std::nullopt;
}
