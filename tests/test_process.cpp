// The command runner against real programs: stand-in shell scripts, a few
// system tools, and this test binary itself, started with its standard
// descriptors closed or ending itself by a signal.

#include "core_dumps.h"
#include "failure_text.h"
#include "process.h"
#include "stub_tools.h"
#include "texts.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view closedStandardDescriptorsFlag = "--closed-std-fds-helper";
constexpr std::string_view undumpableSignalFlag = "--undumpable-signal-helper";

// Every failure text that a test reads must also take one of the forms the
// manual page shows: one that takes none comes back marked, and the
// comparison that reads it fails.
QString failureOf(const process::Outcome& outcome)
{
    if (!outcome.failure)
        return QString();
    const QString failure = QString::fromStdString(*outcome.failure);
    return texts::takesAFailureForm(failure) ? failure : "(takes no documented form) " + failure;
}

QByteArray outputOf(const process::Outcome& outcome)
{
    return QByteArray::fromStdString(outcome.output);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Moves the whole process into another directory for one test, and back.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const QString& path) : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path.toStdString());
    }
    ~CurrentDirectory() { std::filesystem::current_path(saved_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

int openDescriptorCount()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(directory))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(directory);
    return count;
}

// Creates the file a stand-in waits for when it goes out of scope, so that a
// test failing half-way does not leave a thread waiting on the stand-in. (The
// stand-ins also give up after a minute, should the test itself be killed.)
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(QString path) : path_(std::move(path)) {}
    ~ReleaseOnExit() { release(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

    void release() const
    {
        if (!QFile(path_).open(QIODevice::WriteOnly))
            qWarning("cannot create %s: the stand-ins wait until they give up", qPrintable(path_));
    }

private:
    QString path_;
};

// The one-letter state of process `pid` ('R', 'S', 'Z', ...), or 0 if there is none.
char processState(const QByteArray& pid)
{
    const QByteArray stat = readAll("/proc/" + QString::fromLatin1(pid) + "/stat");
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// True when this process has no child at all, running or zombie.
bool hasNoChildren()
{
    int status = 0;
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

enum class Mode { discard, capture };

process::Outcome runIn(Mode mode, const process::Command& command)
{
    return mode == Mode::capture ? command.runCapturingOutput() : command.run();
}

// Whether `path` or a directory below it holds a file.
bool holdsAFile(const QString& path)
{
    return QDirIterator(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories).hasNext();
}

// Blocks SIGUSR1 in the calling thread and ignores SIGUSR2 and SIGPIPE in the
// process, as a program embedding the runner might; undone on destruction.
class UnusualSignalState {
public:
    UnusualSignalState()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR2, &ignore, &savedUsr2_);
        ::sigaction(SIGPIPE, &ignore, &savedPipe_);
    }
    ~UnusualSignalState()
    {
        ::sigaction(SIGPIPE, &savedPipe_, nullptr);
        ::sigaction(SIGUSR2, &savedUsr2_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    }
    UnusualSignalState(const UnusualSignalState&) = delete;
    UnusualSignalState& operator=(const UnusualSignalState&) = delete;

private:
    sigset_t savedMask_ {};
    struct sigaction savedUsr2_ {};
    struct sigaction savedPipe_ {};
};

// Descriptors opened the careless way, without O_CLOEXEC, one of them high up.
class LeakyDescriptors {
public:
    LeakyDescriptors()
    {
        fds_.push_back(::open("/dev/null", O_RDONLY));
        int ends[2];
        if (::pipe(ends) == 0) {
            fds_.push_back(ends[0]);
            fds_.push_back(ends[1]);
        }
        fds_.push_back(::fcntl(fds_.front(), F_DUPFD, 57));
    }
    ~LeakyDescriptors()
    {
        for (const int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    LeakyDescriptors(const LeakyDescriptors&) = delete;
    LeakyDescriptors& operator=(const LeakyDescriptors&) = delete;

    bool opened() const
    {
        return fds_.size() == 4 && std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
    }

private:
    std::vector<int> fds_;
};

// Run as this binary with closedStandardDescriptorsFlag: closes the standard
// descriptors named in argv[2] (e.g. "02"), captures the program argv[4], and
// writes its failure line and output to the file argv[3].
int captureWithStandardDescriptorsClosed(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    for (const char* digit = argv[2]; *digit != '\0'; ++digit)
        ::close(*digit - '0');
    const process::Outcome outcome = process::Command::prepare(argv[4], {}).runCapturingOutput();
    const std::string report = outcome.failure.value_or("") + "\n" + outcome.output;
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 3;
    const bool written = ::write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::close(fd);
    return written ? 0 : 4;
}

// Run as this binary with undumpableSignalFlag: ends itself with the signal
// numbered argv[2] as a process the kernel takes no core of, whatever
// core_pattern and the core size limit say.
int endUndumpableBySignal(int argc, char** argv)
{
    if (argc != 3 || ::prctl(PR_SET_DUMPABLE, 0) != 0)
        return 2;
    const int signal = std::atoi(argv[2]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return 3;
}

} // namespace

Q_DECLARE_METATYPE(Mode)

class TestProcess : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void lookup_data();
    void lookup();
    void lookupIsDoneWhenPrepared();
    void commandLineReachesProgramUnchanged();
    void environmentAndWorkingDirectoryAreInherited();

    void failures_data();
    void failures();
    void coreDumpIsReported();
    void failureWords_data();
    void failureWords();

    void captureKeepsWriteOrder();
    void captureWaitsForEveryHolderOfThePipe();
    void captureReturnsLargeOutputExactly();
    void captureKeepsBytesThatAreNotText();

    void childHoldsOnlyStandardDescriptors_data();
    void childHoldsOnlyStandardDescriptors();
    void childStartsWithCleanSignalState_data();
    void childStartsWithCleanSignalState();
    void repeatedRunsLeaveNothingBehind();
    void startedWithStandardDescriptorsClosed_data();
    void startedWithStandardDescriptorsClosed();

    void shortCaptureIsNotHeldUpByLongOne();
    void manyRunsFromManyThreads();

private:
    static void addModeRows()
    {
        QTest::addColumn<Mode>("mode");
        QTest::newRow("discarding output") << Mode::discard;
        QTest::newRow("capturing output") << Mode::capture;
    }
};

// Whatever a test did, every child it started must have been reaped by then.
void TestProcess::cleanup()
{
    QVERIFY2(hasNoChildren(), "a child was left unreaped");
}

// PATH values use "@" for the fixture's directory; the working directory is
// "@/cwd". Files: "x:" executable script, "-:" script nobody may execute, "d:"
// directory. Each script prints where it sits and leaves "@/ran" behind.
void TestProcess::lookup_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("searchPath"); // "<unset>" removes PATH
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("ran"); // empty when nothing may run
    QTest::addColumn<QString>("failure");

    const QString relative = R"(exec: "tool": cannot run executable found relative to current directory)";
    const QString notFound = R"(exec: "tool": executable file not found in $PATH)";

    QTest::newRow("first entry holding the program wins")
        << "tool" << QByteArray("@/a:@/b") << QStringList {"x:a/tool", "x:b/tool"} << "a/tool" << "";
    QTest::newRow("entry ending in a slash gives a clean path")
        << "tool" << QByteArray("@/a/:@/b") << QStringList {"x:a/tool", "x:b/tool"} << "a/tool" << "";
    QTest::newRow("directory of that name is passed over")
        << "tool" << QByteArray("@/a:@/b") << QStringList {"d:a/tool", "x:b/tool"} << "b/tool" << "";
    QTest::newRow("file nobody may execute is passed over")
        << "tool" << QByteArray("@/a:@/b") << QStringList {"-:a/tool", "x:b/tool"} << "b/tool" << "";
    QTest::newRow("empty entry means current directory and is refused")
        << "tool" << QByteArray(":@/b") << QStringList {"x:cwd/tool", "x:b/tool"} << "" << relative;
    QTest::newRow("trailing empty entry means current directory too")
        << "tool" << QByteArray("@/a:") << QStringList {"d:a", "x:cwd/tool"} << "" << relative;
    QTest::newRow("relative entry is refused though a later one has the program")
        << "tool" << QByteArray("sub:@/b") << QStringList {"x:cwd/sub/tool", "x:b/tool"} << "" << relative;
    QTest::newRow("relative entries without the program are passed over")
        << "tool" << QByteArray(":sub:@/b") << QStringList {"d:cwd/sub", "x:b/tool"} << "b/tool" << "";
    QTest::newRow("nothing runnable anywhere")
        << "tool" << QByteArray("@/a:@/b") << QStringList {"-:a/tool", "d:b/tool"} << "" << notFound;
    // Every default search list holds sh, so these rows tell "no directory at
    // all" apart from a fallback such as /bin:/usr/bin.
    const QString shNotFound = R"(exec: "sh": executable file not found in $PATH)";
    QTest::newRow("unset PATH searches no directory, not even the current one")
        << "sh" << QByteArray("<unset>") << QStringList {"x:cwd/sh"} << "" << shNotFound;
    QTest::newRow("empty PATH searches no directory, not even the current one")
        << "sh" << QByteArray("") << QStringList {"x:cwd/sh"} << "" << shNotFound;
    QTest::newRow("name with a slash is used as written")
        << "./tool" << QByteArray("") << QStringList {"x:cwd/tool"} << "cwd/tool" << "";
}

void TestProcess::lookup()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, searchPath);
    QFETCH(QStringList, files);
    QFETCH(QString, ran);
    QFETCH(QString, failure);

    StubTools stubs;
    const QString root = stubs.path();
    stubs.addDirectory("cwd");
    for (const QString& file : files) {
        const QString kind = file.left(2);
        const QString where = file.mid(2);
        if (kind == "d:") {
            stubs.addDirectory(where);
            continue;
        }
        stubs.addDirectory(QFileInfo(where).path());
        const QByteArray body = "#!/bin/sh\nprintf '%s' '" + where.toUtf8() + "'\n: > '" + root.toUtf8() + "/ran'\n";
        stubs.addFile(where, body,
                      kind == "x:" ? StubTools::executable
                                   : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    if (searchPath == "<unset>")
        qunsetenv("PATH");
    else
        qputenv("PATH", searchPath.replace('@', root.toUtf8()));
    CurrentDirectory here(stubs.filePath("cwd"));

    const process::Command command = process::Command::prepare(name.toStdString(), {});
    if (!ran.isEmpty() && !name.contains('/'))
        QCOMPARE(QString::fromStdString(command.resolvedPath()), root + "/" + ran);

    const process::Outcome captured = command.runCapturingOutput();
    QCOMPARE(failureOf(captured), failure);
    QCOMPARE(outputOf(captured), ran.toUtf8());
    QCOMPARE(failureOf(command.run()), failure);
    if (ran.isEmpty())
        QVERIFY2(!QFile::exists(root + "/ran"), "a refused program was started");
}

void TestProcess::lookupIsDoneWhenPrepared()
{
    StubTools stubs;
    stubs.addScript("tool", "printf found");
    stubs.putFirstOnPath();
    const process::Command found = process::Command::prepare("tool", {});
    qputenv("PATH", "/nonexistent");
    const process::Command missing = process::Command::prepare("tool", {});

    QCOMPARE(found.resolvedPath(), stubs.filePath("tool").toStdString());
    QCOMPARE(outputOf(found.runCapturingOutput()), QByteArray("found"));
    stubs.putFirstOnPath();
    QCOMPARE(failureOf(missing.runCapturingOutput()), QString(R"(exec: "tool": executable file not found in $PATH)"));
}

void TestProcess::commandLineReachesProgramUnchanged()
{
    StubTools stubs;
    stubs.putFirstOnPath();
    // The shell reports its own argv[0] as $0 when given nothing after -c's command.
    QVERIFY(QFile::link("/bin/sh", stubs.filePath("show-name")));
    const process::Outcome named
        = process::Command::prepare("show-name", {"-c", R"(printf '%s' "$0")"}).runCapturingOutput();
    QCOMPARE(failureOf(named), QString());
    QCOMPARE(outputOf(named), QByteArray("show-name"));

    stubs.addScript("show-arguments", R"(printf '[%s]' "$@")");
    const std::vector<std::string> arguments {"two words", "", "*", "$HOME", "a\"b'c\\", "line\nbreak", ";exit 3"};
    const process::Outcome passed = process::Command::prepare("show-arguments", arguments).runCapturingOutput();
    QCOMPARE(failureOf(passed), QString());
    QByteArray expected;
    for (const std::string& argument : arguments)
        expected += "[" + QByteArray::fromStdString(argument) + "]";
    QCOMPARE(outputOf(passed), expected);
}

void TestProcess::environmentAndWorkingDirectoryAreInherited()
{
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("report", R"sh(printf '%s\n' "$QUORVANE_PROCESS_TEST" "$(pwd -P)"
readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)sh");
    QTemporaryDir scratch;
    CurrentDirectory here(scratch.path());
    process::Outcome outcome;
    {
        StandardInputIsAPipe ownInput;
        QVERIFY(ownInput.replaced());
        qputenv("QUORVANE_PROCESS_TEST", "two words");
        outcome = process::Command::prepare("report", {}).runCapturingOutput();
        qunsetenv("QUORVANE_PROCESS_TEST");
    }

    QCOMPARE(failureOf(outcome), QString());
    const QList<QByteArray> lines = outputOf(outcome).split('\n');
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QByteArray("two words"));
    QCOMPARE(lines[1], QFileInfo(scratch.path()).canonicalFilePath().toUtf8());
    QCOMPARE(lines[2], QByteArray("/dev/null"));
    QVERIFY2(lines[3].startsWith("pipe:"), lines[3].constData());
    QCOMPARE(lines[4], lines[3]);
}

// File contents and failures use "@" for the fixture's directory; the program
// is always "@/tool". A shell must never be asked to run a file it was not
// named in: "@/shell-ran" appearing means one was.
void TestProcess::failures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("failure");

    QTest::newRow("exit status 0 is success") << QByteArray("#!/bin/sh\nexit 0\n") << "";
    QTest::newRow("exit status") << QByteArray("#!/bin/sh\nexit 3\n") << "exit status 3";
    QTest::newRow("highest exit status") << QByteArray("#!/bin/sh\nexit 255\n") << "exit status 255";
    QTest::newRow("killed") << QByteArray("#!/bin/sh\nkill -KILL $$\n") << "signal: killed";
    QTest::newRow("terminated") << QByteArray("#!/bin/sh\nkill -TERM $$\n") << "signal: terminated";
    QTest::newRow("I/O possible") << QByteArray("#!/bin/sh\nkill -29 $$\n") << "signal: I/O possible";
    // Tried where the kernel takes no core on any machine: in a process that
    // made itself undumpable ("@/self" is this test binary). A core limit of 0
    // would not do, as a core_pattern piping cores to a handler
    // (systemd-coredump, apport) ignores it, nor would 1, which a core_pattern
    // handing cores to a socket ignores too. Expecting whatever the machine
    // gives instead would wake its core handler twice a run, listing crashes
    // the user never had.
    QTest::newRow("CPU time limit exceeded, no core")
        << "#!/bin/sh\nexec '@/self' " + QByteArray(undumpableSignalFlag.data()) + " 24\n"
        << "signal: CPU time limit exceeded";
    QTest::newRow("realtime signal has no name") << QByteArray("#!/bin/sh\nkill -40 $$\n") << "signal: signal 40";
    QTest::newRow("interpreter is a directory")
        << QByteArray("#!@\n: > '@/shell-ran'\n") << "fork/exec @/tool: permission denied";
    QTest::newRow("interpreter missing")
        << QByteArray("#!@/no-such-interpreter\n: > '@/shell-ran'\n") << "fork/exec @/tool: no such file or directory";
    QTest::newRow("neither script nor program is not handed to a shell")
        << QByteArray(": > '@/shell-ran'\n") << "fork/exec @/tool: exec format error";
}

void TestProcess::failures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, failure);

    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addFile("tool", content.replace('@', stubs.path().toUtf8()), StubTools::executable);
    QVERIFY(QFile::link(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe")), stubs.filePath("self")));
    QTemporaryDir scratch; // a core written where none should be would land here
    CurrentDirectory here(scratch.path());
    failure.replace('@', stubs.path());

    const process::Command command = process::Command::prepare("tool", {});
    QCOMPARE(failureOf(command.run()), failure);
    const process::Outcome captured = command.runCapturingOutput();
    QCOMPARE(failureOf(captured), failure);
    QCOMPARE(outputOf(captured), QByteArray());
    QVERIFY2(!QFile::exists(stubs.filePath("shell-ran")), "a shell ran the file");
}

// Wherever the kernel takes a core, the report says so; skipped, with the
// setting named, only where no core can be taken here. One crash a run, so a
// core handler's list (coredumpctl's, say) gains one entry, named after the
// stand-in; a core file goes with the scratch directory.
void TestProcess::coreDumpIsReported()
{
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QByteArray pattern = core_dumps::corePattern();
    const core_dumps::CoreTaking taking = core_dumps::prepareToTakeCore(pattern, QDir(scratch.path()));
    if (!taking.whyNone.isEmpty())
        QSKIP(qPrintable(taking.whyNone));
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("quorvane-test", "kill -SEGV $$");
    const core_dumps::CoreLimit limit(taking.limit);
    QVERIFY(limit.set());
    CurrentDirectory here(scratch.path());

    QCOMPARE(failureOf(process::Command::prepare("quorvane-test", {}).run()),
             QString("signal: segmentation fault (core dumped)"));
    if (!core_dumps::pipedToHandler(pattern))
        QVERIFY2(holdsAFile(scratch.path()), "the core was written elsewhere than in the scratch directory");
}

void TestProcess::failureWords_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");

    using namespace failure_text;
    const auto row = [](const char* name, const std::string& actual, const char* expected) {
        QTest::newRow(name) << QString::fromStdString(actual) << QString(expected);
    };
    row("error in the table", errorDescription(116), "stale NFS file handle");
    row("last error in the table", errorDescription(133), "memory page has hardware error");
    row("first error past the table", errorDescription(134), "errno 134");
    row("gap in the error table", errorDescription(41), "errno 41");
    row("unknown error", errorDescription(999), "errno 999");
    row("step that failed", stepFailed("pipe", 24), "pipe: too many open files");
    row("signal in the table", killedBySignal(24, false), "signal: CPU time limit exceeded");
    row("last signal in the table", killedBySignal(31, false), "signal: bad system call");
    row("first signal past the table", killedBySignal(32, false), "signal: signal 32");
    row("unknown signal", killedBySignal(99, false), "signal: signal 99");
    row("unknown signal with core", killedBySignal(99, true), "signal: signal 99 (core dumped)");
    row("known signal with core", killedBySignal(6, true), "signal: aborted (core dumped)");
}

void TestProcess::failureWords()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

void TestProcess::captureKeepsWriteOrder()
{
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("chatter", "printf out1; printf err1 >&2; printf out2; printf err2 >&2; printf out3; printf err3 >&2");
    const process::Outcome outcome = process::Command::prepare("chatter", {}).runCapturingOutput();
    QCOMPARE(failureOf(outcome), QString());
    QCOMPARE(outputOf(outcome), QByteArray("out1err1out2err2out3err3"));
}

// The command exits at once; a process it started in the background keeps the
// pipe open until the test releases it. The capture must go on reading until
// then, and reap the command only after that.
void TestProcess::captureWaitsForEveryHolderOfThePipe()
{
    StubTools stubs;
    stubs.putFirstOnPath();
    const QByteArray release = stubs.filePath("release").toUtf8();
    const QByteArray pidFile = stubs.filePath("pid").toUtf8();
    stubs.addScript("forks", "(i=0; while [ ! -e '" + release + "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
                             "printf late) &\n"
                             "printf early\necho $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile + "'\n"
                             "exit 5");
    process::Outcome outcome;
    std::atomic<bool> returned = false;
    std::jthread capture([&] {
        outcome = process::Command::prepare("forks", {}).runCapturingOutput();
        returned = true;
    });
    const ReleaseOnExit releaseOnExit(QString::fromUtf8(release));

    QTRY_VERIFY(QFile::exists(QString::fromUtf8(pidFile)));
    const QByteArray pid = readAll(QString::fromUtf8(pidFile)).trimmed();
    // Exited but not yet reaped: the capture is still reading.
    QTRY_COMPARE(processState(pid), 'Z');
    QVERIFY(!returned);

    releaseOnExit.release();
    capture.join();
    QCOMPARE(outputOf(outcome), QByteArray("earlylate"));
    QCOMPARE(failureOf(outcome), QString("exit status 5"));
}

void TestProcess::captureReturnsLargeOutputExactly()
{
    // A block whose size is not a multiple of any buffer or pipe size, so a lost
    // or repeated read shows up as a shifted block.
    constexpr qsizetype blockSize = 1'000'003;
    constexpr int blocks = 100;
    QByteArray block(blockSize, Qt::Uninitialized);
    QRandomGenerator generator(20240601);
    for (char& byte : block)
        byte = static_cast<char>(generator.bounded(256));

    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addFile("block", block, QFile::ReadOwner | QFile::WriteOwner);
    stubs.addScript("flood", "i=0\nwhile [ $i -lt " + QByteArray::number(blocks) + " ]; do cat '"
                                 + stubs.filePath("block").toUtf8() + "'; i=$((i + 1)); done");

    const process::Outcome outcome = process::Command::prepare("flood", {}).runCapturingOutput();
    QCOMPARE(failureOf(outcome), QString());
    QCOMPARE(outcome.output.size(), std::size_t(blockSize) * blocks);
    for (int i = 0; i < blocks; ++i) {
        const bool same = std::memcmp(outcome.output.data() + std::size_t(i) * blockSize, block.constData(), blockSize) == 0;
        QVERIFY2(same, qPrintable(QString("block %1 differs").arg(i)));
    }
}

void TestProcess::captureKeepsBytesThatAreNotText()
{
    const QByteArray bytes("a\0b\xff\xfe\xc0\x80\xed\xa0\x80\r\n\0", 14);
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addFile("bytes", bytes, QFile::ReadOwner | QFile::WriteOwner);
    stubs.addScript("emit", "cat '" + stubs.filePath("bytes").toUtf8() + "'");
    const process::Outcome outcome = process::Command::prepare("emit", {}).runCapturingOutput();
    QCOMPARE(failureOf(outcome), QString());
    QCOMPARE(outputOf(outcome), bytes);
}

void TestProcess::childHoldsOnlyStandardDescriptors_data()
{
    addModeRows();
}

// ls lists /proc/self/fd through one descriptor of its own, the lowest free: 3.
void TestProcess::childHoldsOnlyStandardDescriptors()
{
    QFETCH(Mode, mode);
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("list-fds", "exec ls /proc/self/fd > '" + stubs.filePath("report").toUtf8() + "'");
    LeakyDescriptors leaky;
    QVERIFY(leaky.opened());

    const process::Outcome outcome = runIn(mode, process::Command::prepare("list-fds", {}));
    QCOMPARE(failureOf(outcome), QString());
    QCOMPARE(readAll(stubs.filePath("report")), QByteArray("0\n1\n2\n3\n"));
}

void TestProcess::childStartsWithCleanSignalState_data()
{
    addModeRows();
}

// glibc keeps its two internal signals, 32 and 33, ignored in the child it
// spawns; nothing else may be blocked or ignored.
void TestProcess::childStartsWithCleanSignalState()
{
    QFETCH(Mode, mode);
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("signals", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > '"
                                   + stubs.filePath("report").toUtf8() + "'");
    process::Outcome outcome;
    {
        UnusualSignalState unusual;
        outcome = runIn(mode, process::Command::prepare("signals", {}));
    }
    QCOMPARE(failureOf(outcome), QString());

    const QByteArray report = readAll(stubs.filePath("report"));
    const QList<QByteArray> lines = report.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    bool ok = false;
    const quint64 blocked = lines[0].mid(lines[0].indexOf(':') + 1).trimmed().toULongLong(&ok, 16);
    QVERIFY2(ok && lines[0].startsWith("SigBlk:"), report.constData());
    const quint64 ignored = lines[1].mid(lines[1].indexOf(':') + 1).trimmed().toULongLong(&ok, 16);
    QVERIFY2(ok && lines[1].startsWith("SigIgn:"), report.constData());
    const quint64 glibcInternal = (quint64(1) << 31) | (quint64(1) << 32);
    QVERIFY2(blocked == 0, report.constData());
    QVERIFY2((ignored & ~glibcInternal) == 0, report.constData());
}

// Every way a run can end, repeated: no descriptor and no child may pile up.
void TestProcess::repeatedRunsLeaveNothingBehind()
{
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("ok", "printf ok");
    stubs.addScript("fails", "printf no; exit 2");
    stubs.addFile("not-a-program", "nothing to run\n", StubTools::executable);
    stubs.addFile("bad-interpreter", "#!" + stubs.path().toUtf8() + "\n", StubTools::executable);
    const std::vector<process::Command> commands {
        process::Command::prepare("ok", {}),
        process::Command::prepare("fails", {}),
        process::Command::prepare("not-a-program", {}),
        process::Command::prepare("bad-interpreter", {}),
        process::Command::prepare("no-such-tool", {}),
    };

    const int before = openDescriptorCount();
    for (int round = 0; round < 10; ++round) {
        for (const process::Command& command : commands) {
            command.run();
            command.runCapturingOutput();
        }
    }
    QCOMPARE(openDescriptorCount(), before);
    QVERIFY(hasNoChildren());
}

void TestProcess::startedWithStandardDescriptorsClosed_data()
{
    QTest::addColumn<QByteArray>("closed");
    QTest::newRow("stdin closed") << QByteArray("0");
    QTest::newRow("stdout closed") << QByteArray("1");
    QTest::newRow("stderr closed") << QByteArray("2");
    QTest::newRow("stdout and stderr closed") << QByteArray("12");
    QTest::newRow("all three closed") << QByteArray("012");
}

void TestProcess::startedWithStandardDescriptorsClosed()
{
    QFETCH(QByteArray, closed);
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("report", "printf 'out,'; printf 'err,' >&2; readlink /proc/$$/fd/0; exit 4");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const QString result = stubs.filePath("result");

    const process::Outcome helper = process::Command::prepare(self, {
        std::string(closedStandardDescriptorsFlag), closed.toStdString(),
        result.toStdString(), stubs.filePath("report").toStdString(),
    }).run();
    QCOMPARE(failureOf(helper), QString());
    QCOMPARE(readAll(result), QByteArray("exit status 4\nout,err,/dev/null\n"));
}

void TestProcess::shortCaptureIsNotHeldUpByLongOne()
{
    StubTools stubs;
    stubs.putFirstOnPath();
    const QByteArray started = stubs.filePath("long-started").toUtf8();
    const QByteArray release = stubs.filePath("release").toUtf8();
    stubs.addScript("long", ": > '" + started + "'\n"
                            "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
                            "printf long");
    stubs.addScript("short", "printf short");
    const process::Command longCommand = process::Command::prepare("long", {});
    const process::Command shortCommand = process::Command::prepare("short", {});

    process::Outcome longOutcome;
    process::Outcome shortOutcome;
    std::atomic<bool> longReturned = false;
    std::atomic<bool> shortReturned = false;
    {
        std::jthread longRun([&] {
            longOutcome = longCommand.runCapturingOutput();
            longReturned = true;
        });
        std::jthread shortRun;
        const ReleaseOnExit releaseOnExit(QString::fromUtf8(release));
        QTRY_VERIFY(QFile::exists(QString::fromUtf8(started)));

        // The long capture cannot end before the release, so this one ending
        // first shows that it was not held up.
        shortRun = std::jthread([&] {
            shortOutcome = shortCommand.runCapturingOutput();
            shortReturned = true;
        });
        QTRY_VERIFY2(shortReturned, "the short capture waited for the long one");
        QCOMPARE(outputOf(shortOutcome), QByteArray("short"));
        QVERIFY2(!longReturned, "the long command ended before it was released");
    }
    QCOMPARE(outputOf(longOutcome), QByteArray("long"));
    QCOMPARE(failureOf(longOutcome), QString());
}

void TestProcess::manyRunsFromManyThreads()
{
    constexpr int threads = 8;
    constexpr int runsPerThread = 25;
    StubTools stubs;
    stubs.putFirstOnPath();
    stubs.addScript("echo-exit", R"(printf '%s' "$1"; exit "$2")");
    stubs.addFile("not-a-program", "nothing to run\n", StubTools::executable);
    const std::string formatError = "fork/exec " + stubs.filePath("not-a-program").toStdString() + ": exec format error";

    const int before = openDescriptorCount();
    std::vector<std::vector<std::string>> problems(threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &problems, &formatError] {
                for (int i = 0; i < runsPerThread; ++i) {
                    const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                    if (i % 5 == 4) {
                        const process::Outcome outcome = process::Command::prepare("not-a-program", {}).run();
                        if (outcome.failure != formatError)
                            problems[t].push_back(tag + ": " + outcome.failure.value_or("success"));
                        continue;
                    }
                    const int status = i % 3;
                    const process::Command command = process::Command::prepare("echo-exit", {tag, std::to_string(status)});
                    const bool capture = i % 2 == 0;
                    const process::Outcome outcome = capture ? command.runCapturingOutput() : command.run();
                    const std::optional<std::string> expectedFailure
                        = status == 0 ? std::nullopt : std::optional("exit status " + std::to_string(status));
                    if (outcome.failure != expectedFailure || outcome.output != (capture ? tag : std::string()))
                        problems[t].push_back(tag + ": " + outcome.failure.value_or("success") + " / " + outcome.output);
                }
            });
        }
    }
    for (int t = 0; t < threads; ++t)
        QVERIFY2(problems[t].empty(), problems[t].empty() ? "" : problems[t].front().c_str());
    QCOMPARE(openDescriptorCount(), before);
}

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == closedStandardDescriptorsFlag)
        return captureWithStandardDescriptorsClosed(argc, argv);
    if (argc > 1 && argv[1] == undumpableSignalFlag)
        return endUndumpableBySignal(argc, argv);
    TestProcess test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_process.moc"
