// SIGINT and SIGTERM end the event loop the way closing the window does.
#pragma once

#include <optional>
#include <string>

// Call once the application object exists. Returns why it could not be set
// up, in which case the signals keep their default effect.
std::optional<std::string> quitOnInterruptOrTermination();
