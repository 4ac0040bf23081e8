/*
 * Clicks share one lazily started thread, while each background task gets a detached one. An
 * atomic count, raised before a start and lowered when the task returns or the start fails, is the
 * only trace kept of those.
 */
#include "tasks.h"

#include "failure_text.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> backgroundTasks {0};

} // namespace

QObject* clickHandlerContext()
{
    // Made on first use and never destroyed, like the widgets whose clicks it takes.
    static QObject* const context = [] {
        // Has no parent, because moveToThread refuses an object that has one.
        auto* object = new QObject;
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("click handlers"));
        thread->start();
        if (thread->isRunning())
            object->moveToThread(thread);
        else
            delete thread; // Qt has said why on standard error
        return object;
    }();
    return context;
}

std::optional<std::string> startBackgroundTask(std::function<void()> task)
{
    // Counted before the thread exists: a quick task could otherwise finish first and take the
    // count from 0 to -1.
    ++backgroundTasks;
    try {
        std::thread([task = std::move(task)] {
            task();
            --backgroundTasks;
        }).detach();
    } catch (const std::system_error& error) {
        // No thread started, so the decrement after task() will not come.
        --backgroundTasks;
        return failure_text::stepFailed("start background task", error.code().value());
    } catch (const std::bad_alloc&) {
        --backgroundTasks;
        return failure_text::stepFailed("start background task", ENOMEM);
    }
    return std::nullopt;
}

int backgroundTasksRunning()
{
    return backgroundTasks.load();
}
