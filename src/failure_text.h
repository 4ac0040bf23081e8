// The one-line words that say why running a command failed.
//
// Error numbers and signals are described from fixed tables rather than
// strerror()/strsignal(), whose words follow the user's locale and the C
// library's version: the output box must read the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace failure_text {

// "permission denied", "exec format error", ...; "errno N" when unknown.
std::string errorDescription(int error);

std::string notFoundOnPath(std::string_view name);
std::string foundRelativeToCurrentDirectory(std::string_view name);
std::string spawnRefused(std::string_view path, int error);
std::string exitStatus(int status);
std::string killedBySignal(int signal, bool coreDumped);
// A failing step of our own, such as opening the null device: "open /dev/null: ...".
std::string stepFailed(std::string_view step, int error);

} // namespace failure_text
