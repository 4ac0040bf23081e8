// SIGINT, SIGTERM and SIGHUP end the program with status 0, as closing the
// window does.
#pragma once

#include <optional>
#include <string>

// Call first thing in main, so that a signal during start-up ends the
// program the same way. Returns why it could not be set up, in which case
// the signals keep their default effect.
std::optional<std::string> quitOnInterruptTerminationOrHangup();
