// The program's threads besides the one that draws the window: one thread on
// which clicks are handled, one at a time in the order they were made, and a
// thread of its own for each background task. Nothing here waits for either:
// the program ends without them (see main).
#pragma once

#include <functional>
#include <optional>
#include <string>

class QObject;

// The object whose thread runs the click handlers: connect a button's clicked
// signal to its handler with this as the context. If no thread can be started
// for it (under a tight limit on processes, say), it stays on the thread that
// draws, so clicks are still handled in order, but the window is not redrawn
// while a command runs.
QObject* clickHandlerContext();

// Runs `task` on a thread of its own and returns at once. Returns why no
// thread could be started, in which case `task` has not run.
std::optional<std::string> startBackgroundTask(std::function<void()> task);

// How many background tasks have been started and not yet ended. The tests
// wait for none to be left before they read the output box's final text.
int backgroundTasksRunning();
