// Whether and where the kernel takes a core of a crashing child, and the core
// size limit that decides it, for the tests of how a crash is reported.
//
// What the kernel does (fs/coredump.c) when a signal whose default action
// dumps core ends a process: nothing, whatever the settings below, if the
// process made itself undumpable (prctl PR_SET_DUMPABLE 0). Otherwise:
// - core_pattern empty: no core is written.
// - core_pattern "|handler ...": the core is piped to the handler whatever
//   RLIMIT_CORE says, even 0, except the value 1, which the kernel keeps for
//   "no core" (it gives it to the handler itself, against recursive dumps).
//   A handler such as systemd-coredump or apport is passed the limit (%c) and
//   keeps no core where it is below a page, but the kernel has dumped all the
//   same.
// - core_pattern "@socket" (Linux 6.16 and later): the core goes to whoever
//   listens on that socket, whatever RLIMIT_CORE says, even 1; with no
//   listener, nowhere.
// - any other pattern names a file, relative to the crashing process's
//   working directory unless it starts with '/': written only if RLIMIT_CORE
//   is at least the executable format's smallest core (a page for ELF).
// Wherever it dumps, the wait status carries the core flag once the kernel
// has begun the dump, even when the handler reads none of it.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

namespace core_dumps {

inline QByteArray corePattern()
{
    QFile file(QStringLiteral("/proc/sys/kernel/core_pattern"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

inline bool pipedToHandler(const QByteArray& pattern)
{
    return pattern.startsWith('|');
}

// Sets this process's soft core size limit, which the children it starts
// inherit, for as long as it lives; a soft limit above the hard one is
// refused without root. Restores the limit it found.
class CoreLimit {
public:
    explicit CoreLimit(rlim_t soft)
    {
        if (::getrlimit(RLIMIT_CORE, &saved_) != 0)
            return;
        const struct rlimit wanted {soft, std::max(saved_.rlim_max, soft)};
        set_ = ::setrlimit(RLIMIT_CORE, &wanted) == 0;
    }
    ~CoreLimit()
    {
        if (set_)
            ::setrlimit(RLIMIT_CORE, &saved_);
    }
    CoreLimit(const CoreLimit&) = delete;
    CoreLimit& operator=(const CoreLimit&) = delete;

    bool set() const { return set_; }

private:
    struct rlimit saved_ {};
    bool set_ = false;
};

// How a crash can be made to leave a core that this test may take and remove:
// `whyNone` is empty when it can, and `limit` is the core limit to crash
// under. A file pattern must write into `scratch` (the crash's working
// directory), so a relative pattern's directories are made there; a core
// anywhere else would be left behind.
struct CoreTaking {
    QString whyNone;
    rlim_t limit = 0;
};

inline CoreTaking prepareToTakeCore(const QByteArray& pattern, const QDir& scratch)
{
    const QString shown = QString::fromLocal8Bit(pattern);
    if (pattern.isEmpty())
        return {QStringLiteral("core_pattern is empty: the kernel takes no core"), 0};
    // The kernel starts the handler from the root file system of the
    // machine; one it cannot start takes no core. In a container, that is
    // the host's file system, which the test cannot see.
    if (pipedToHandler(pattern)) {
        const QString handler = QString::fromLocal8Bit(pattern.mid(1).simplified().split(' ').first());
        if (!QFileInfo(handler).isExecutable())
            return {"core_pattern pipes cores to a handler that is not in this file system: " + shown, 0};
        // 0, not more: a handler that honours the limit lists the crash and
        // stores no core of it; the kernel dumps to the handler all the same.
        return {{}, 0};
    }
    if (pattern.startsWith('@'))
        return {"core_pattern hands cores to a socket: " + shown + ": whether one is taken is up to its listener", 0};
    // A crash there could leave a core behind, or replace one of the
    // machine's own of the same name: the kernel unlinks what it finds.
    if (pattern.startsWith('/'))
        return {"core_pattern writes cores outside the test's scratch directory, where a core of its own could "
                "replace one of the machine's: " + shown, 0};
    const qsizetype slash = pattern.lastIndexOf('/');
    if (slash >= 0) {
        const QByteArray directory = pattern.left(slash);
        // Not made in the scratch directory, so the kernel would find none.
        if (directory.contains('%'))
            return {"core_pattern names its directory per crash: " + shown, 0};
        if (!scratch.mkpath(QString::fromLocal8Bit(directory)))
            return {"cannot make core_pattern's directory in the scratch directory: " + shown, 0};
    }
    // Root may raise the hard limit too; anyone else is held to it.
    if (::geteuid() == 0)
        return {{}, RLIM_INFINITY};
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max < rlim_t(::sysconf(_SC_PAGESIZE)))
        return {QStringLiteral("the hard core size limit is below a page: the kernel writes no core file"), 0};
    return {{}, limit.rlim_max};
}

} // namespace core_dumps
