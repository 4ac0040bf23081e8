// The panel as a user sees it: the real widgets in the real window, clicked
// with stand-in systemctl and killall programs at the front of PATH.
#include "painted_texts.h"
#include "panel.h"
#include "stub_tools.h"
#include "tasks.h"
#include "texts.h"
#include "widgets.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

QPushButton* button(const QString& name)
{
    if (name == "Start")
        return btnstart;
    if (name == "Stop")
        return btnstop;
    if (name == "Restart")
        return btnrestart;
    return btnkill;
}

// Blocks the stand-in until the test creates the file `release`, after
// saying it has begun; it polls, as a script has no better way to wait. It
// gives up once the test's directory is gone, so that a test failing half-way
// leaves nothing running, and after a minute in any case.
QByteArray waitForRelease(const QString& dir, const QByteArray& name)
{
    const QByteArray d = dir.toUtf8();
    return "echo \"begin " + name + " $*\" >> '" + d + "/log'\n"
        "i=0; while [ ! -e '" + d + "/release' ] && [ -d '" + d + "' ] && [ $i -lt 3000 ]; do\n"
        "  sleep 0.02; i=$((i+1))\ndone\n"
        "echo \"end " + name + " $*\" >> '" + d + "/log'\n";
}

// Lets every stand-in made with waitForRelease go on.
bool releaseStandIns(const StubTools& tools)
{
    return QFile(tools.filePath("release")).open(QIODevice::WriteOnly);
}

QByteArray readLog(const StubTools& tools)
{
    QFile log(tools.filePath("log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// Waits until every Start task has ended and what it wrote has reached the
// output box: only then is the box's text final.
bool backgroundTasksSettled()
{
    if (!QTest::qWaitFor([] { return backgroundTasksRunning() == 0; }, 10000))
        return false;
    QCoreApplication::processEvents();
    return true;
}

// Waits until the click handler has handled every click made so far and
// what it wrote has reached the output box. A handler reports after its
// command has ended, so a stand-in that has logged its end may not yet have
// been reported: a marker the handler passes on after its earlier calls
// arrives after what they wrote.
bool clicksHandled()
{
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(clickHandlerContext(), [arrived] {
        QMetaObject::invokeMethod(txtoutput, [arrived] { *arrived = true; }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    return QTest::qWaitFor([&arrived] { return arrived->load(); }, 10000);
}

// The kernel's id of the thread that handles clicks, as it tells it itself.
pid_t clickHandlerThreadId()
{
    pid_t id = 0;
    QMetaObject::invokeMethod(clickHandlerContext(), [] { return ::gettid(); }, Qt::BlockingQueuedConnection, &id);
    return id;
}

// Where the kernel tells which system call thread `id` of this process is
// in, its number first.
QString systemCallFileOf(pid_t id)
{
    return QStringLiteral("/proc/self/task/%1/syscall").arg(id);
}

// Whether thread `id` sleeps on a lock, as a thread waiting for another
// thread to carry out its call does; a thread waiting for a child or for
// events sleeps in another system call.
bool sleepsOnALock(pid_t id)
{
    QFile call(systemCallFileOf(id));
    return call.open(QIODevice::ReadOnly) && call.readAll().startsWith(QByteArray::number(SYS_futex) + ' ');
}

// Whether the kernel tells which system call a thread sleeps in, asked of a
// thread held on a lock for the purpose: a measure of its own for a skip's
// reason, so that a skip is taken only where the reason holds.
bool kernelTellsWhatAHeldThreadWaitsOn()
{
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<pid_t> held{0};
    std::thread thread([&] {
        std::unique_lock<std::mutex> locked(lock);
        held = ::gettid();
        released.wait(locked, [&] { return release; });
    });
    const bool told = QTest::qWaitFor([&] { return held != 0 && sleepsOnALock(held); }, 5000);
    {
        const std::lock_guard<std::mutex> locked(lock);
        release = true;
    }
    released.notify_one();
    thread.join();
    return told;
}

// Waits for `condition` while this thread, which draws the window, delivers
// nothing but the calls the click handler makes to `receiver`, and those
// only once the handler waits for them: an update put off and a call the
// handler did not wait for stay undrawn meanwhile, as they may when this
// thread is slow to get to them.
template <typename Condition>
bool deliverOnlyAwaitedCallsUntil(pid_t handler, QObject* receiver, Condition condition)
{
    const QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        if (sleepsOnALock(handler))
            QCoreApplication::sendPostedEvents(receiver, QEvent::MetaCall);
        QThread::msleep(2);
    }
    return true;
}

} // namespace

class PanelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void startsWithItsTextsAndLayout();
    void actionWritesItsTexts_data();
    void actionWritesItsTexts();
    void commandGetsNullInputAndOutputWhereItBelongs_data();
    void commandGetsNullInputAndOutputWhereItBelongs();
    void startShowsFirstTextBeforeItsCommandEnds();
    void startTasksRunAtOnceAndEachReports();
    void statusIsPaintedBeforeItsCommandStarts_data();
    void statusIsPaintedBeforeItsCommandStarts();
    void laterClicksWaitTheirTurn();
    void lateStartReportsOnlyAFailure_data();
    void lateStartReportsOnlyAFailure();
    void windowGrowsToFitAndNeverShrinks_data();
    void windowGrowsToFitAndNeverShrinks();

private:
    QWidget* window_ = nullptr;
    pid_t clickHandler_ = 0;
};

void PanelTest::initTestCase()
{
    clickHandler_ = clickHandlerThreadId();
    QVERIFY2(clickHandler_ > 0, "clicks are handled on no thread of their own");
}

// Each test, and each row of a table, gets a window of its own as the
// program opens it: a window that an earlier test made grow, or a text it
// left, cannot decide the verdict of the next.
void PanelTest::init()
{
    if (window_ != nullptr) {
        // What an earlier test clicked reports before its window goes, not into the next.
        QVERIFY(clicksHandled());
        QVERIFY(backgroundTasksSettled());
        delete window_;
    }
    labels();
    chargeButtons();
    window_ = buildWindow();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    QCOMPARE(txtoutput->toPlainText(), texts::text("credit_prefix") + QUORVANE_PUBLISHER_ADDRESS);
    // A text no action writes, so that a stale text never passes for a new one.
    txtoutput->setPlainText(QStringLiteral("before"));
}

void PanelTest::startsWithItsTextsAndLayout()
{
    QCOMPARE(window_->windowTitle(), texts::text("title_prefix") + QUORVANE_PUBLISHER_ADDRESS);
    QCOMPARE(lbl_msg->text(), texts::text("order"));
    QCOMPARE(lbl_ver->text(), texts::text("version"));
    QCOMPARE(window_->size(), QSize(400, 400));
    QCOMPARE(window_->minimumSize(), window_->maximumSize());
    QCOMPARE(txtoutput->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!txtoutput->isReadOnly());
    QVERIFY(!lbl_msg->wordWrap());

    const QList<QWidget*> stack = {btnstart, btnstop, btnrestart, btnkill, lbl_msg, lbl_ver};
    const QJsonArray buttonTexts = texts::all().value("buttons").toArray();
    for (int i = 0; i < stack.size(); ++i) {
        if (i < buttonTexts.size())
            QCOMPARE(static_cast<QPushButton*>(stack[i])->text(), buttonTexts[i].toString());
        if (i > 0)
            QVERIFY2(stack[i]->y() > stack[i - 1]->y(), "the stack runs from the top in order");
        QCOMPARE(stack[i]->x(), btnstart->x());
        QCOMPARE(stack[i]->width(), btnstart->width());
    }
    QVERIFY2(btnstart->y() < 20, "the stack starts at the top");
    QVERIFY2(lbl_ver->geometry().bottom() < window_->height() / 2, "the room below stays empty");
    QCOMPARE(txtoutput->width(), btnstart->width());
    QVERIFY(txtoutput->x() > btnstart->geometry().right());
    QVERIFY(txtoutput->height() > window_->height() - 40);
}

void PanelTest::actionWritesItsTexts_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<QByteArray>("stub"); // the body of the stand-in the button runs; empty: none on PATH
    QTest::addColumn<QString>("output");

    using namespace texts;
    const QString noSystemctl = R"(exec: "systemctl": executable file not found in $PATH)";
    const QString noKillall = R"(exec: "killall": executable file not found in $PATH)";

    QTest::newRow("stop succeeds") << "Stop" << QByteArray("exit 0") << text("stop_done");
    QTest::newRow("stop refused: the tool's words are discarded")
        << "Stop" << QByteArray("echo 'Access denied' >&2; exit 1") << waitingFailed("exit status 1");
    QTest::newRow("stop without systemctl") << "Stop" << QByteArray() << waitingFailed(noSystemctl);
    QTest::newRow("restart succeeds") << "Restart" << QByteArray("echo ignored; exit 0") << text("restart_done");
    QTest::newRow("restart fails") << "Restart" << QByteArray("exit 4") << waitingFailed("exit status 4");
    QTest::newRow("restart killed by a signal")
        << "Restart" << QByteArray("kill -TERM $$") << waitingFailed("signal: terminated");
    QTest::newRow("restart without systemctl") << "Restart" << QByteArray() << waitingFailed(noSystemctl);
    QTest::newRow("kill succeeds silently: advice follows the first line")
        << "KILL" << QByteArray("exit 0") << killDone("");
    QTest::newRow("kill succeeds with output, passed through unchanged")
        << "KILL" << QByteArray("printf 'one\\n  two  '; printf 'three\\n' >&2") << killDone("one\n  two  three\n");
    QTest::newRow("kill finds no process")
        << "KILL" << QByteArray("echo 'apache2: no process found' >&2; exit 1")
        << killFailed("exit status 1", "apache2: no process found\n");
    QTest::newRow("kill output that looks like a placeholder is shown as printed")
        << "KILL" << QByteArray("printf '{failure}{output}'") << killDone("{failure}{output}");
    QTest::newRow("kill without killall") << "KILL" << QByteArray() << killFailed(noKillall, "");
    QTest::newRow("start fails with the tool's words")
        << "Start" << QByteArray("echo 'Failed to start apache2.service: Access denied' >&2; exit 1")
        << startFailed("exit status 1", "Failed to start apache2.service: Access denied\n");
    QTest::newRow("start without systemctl") << "Start" << QByteArray() << startFailed(noSystemctl, "");
    QTest::newRow("start succeeds: its first text stays once systemctl has ended")
        << "Start" << QByteArray("echo 'Started.'; exit 0") << text("start_first");
}

void PanelTest::actionWritesItsTexts()
{
    QFETCH(QString, buttonName);
    QFETCH(QByteArray, stub);
    QFETCH(QString, output);

    StubTools tools;
    const QString program = buttonName == "KILL" ? "killall" : "systemctl";
    if (!stub.isEmpty())
        tools.addScript(program, "echo \"$*\" > '" + tools.filePath("args").toUtf8() + "'\n" + stub);
    tools.putFirstOnPath(QByteArray()); // nothing but the stand-ins

    QTest::mouseClick(button(buttonName), Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), output);
    // Start's first text shows before its task has begun: once the stand-in
    // has run, the task has begun, and once it has ended, nothing more comes.
    if (!stub.isEmpty())
        QTRY_VERIFY(QFile::exists(tools.filePath("args")));
    QVERIFY(backgroundTasksSettled());
    QCOMPARE(txtoutput->toPlainText(), output);
    QCOMPARE(lbl_msg->text(), texts::status(buttonName));
    if (!stub.isEmpty()) {
        QFile args(tools.filePath("args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QString call = texts::all().value("call").toObject().value(buttonName).toString();
        QCOMPARE(QString::fromUtf8(args.readAll()), call.section(' ', 1) + "\n");
    }
}

void PanelTest::commandGetsNullInputAndOutputWhereItBelongs_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<bool>("outputShown");
    QTest::newRow("start captures its output") << "Start" << true;
    QTest::newRow("stop discards its output") << "Stop" << false;
    QTest::newRow("restart discards its output") << "Restart" << false;
    QTest::newRow("kill captures its output") << "KILL" << true;
}

// Under sudo in a terminal, systemctl asks for a password on its standard
// input if that is a terminal: every command gets the null device instead,
// whatever the program's own standard input is, and a tool that reads it
// gets end-of-file at once.
void PanelTest::commandGetsNullInputAndOutputWhereItBelongs()
{
    QFETCH(QString, buttonName);
    QFETCH(bool, outputShown);

    StubTools tools;
    const QByteArray report = tools.filePath("report").toUtf8();
    const QByteArray input = tools.filePath("input").toUtf8();
    const QByteArray body = "targets=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                            "got=$(wc -c 2>&1); echo \"read $got bytes, status $?\" > '" + input + "'\n"
                            "echo \"$targets\" > '" + report + ".new'; mv '" + report + ".new' '" + report + "'";
    tools.addScript("systemctl", body);
    tools.addScript("killall", body);
    tools.putFirstOnPath();

    StandardInputIsAPipe ownInput;
    QVERIFY(ownInput.replaced());
    QTest::mouseClick(button(buttonName), Qt::LeftButton);
    QTRY_VERIFY(QFile::exists(QString::fromUtf8(report)));
    QVERIFY(backgroundTasksSettled());

    QFile file(QString::fromUtf8(report));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> targets = file.readAll().trimmed().split('\n');
    QCOMPARE(targets.size(), 3);
    QCOMPARE(targets[0], QByteArray("/dev/null"));
    QFile whatItRead(QString::fromUtf8(input));
    QVERIFY(whatItRead.open(QIODevice::ReadOnly));
    QCOMPARE(whatItRead.readAll(), QByteArray("read 0 bytes, status 0\n"));
    if (outputShown) {
        QVERIFY2(targets[1].startsWith("pipe:"), targets[1].constData());
        QCOMPARE(targets[2], targets[1]);
    } else {
        QCOMPARE(targets[1], QByteArray("/dev/null"));
        QCOMPARE(targets[2], QByteArray("/dev/null"));
    }
}

void PanelTest::startShowsFirstTextBeforeItsCommandEnds()
{
    StubTools tools;
    tools.addScript("systemctl", waitForRelease(tools.path(), "systemctl") + "echo late; exit 2");
    tools.putFirstOnPath();

    QTest::mouseClick(btnstart, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), texts::text("start_first"));
    QTRY_VERIFY(readLog(tools).contains("begin systemctl start apache2"));
    QCOMPARE(lbl_msg->text(), texts::status("Start"));
    QVERIFY(releaseStandIns(tools));
    QTRY_COMPARE(txtoutput->toPlainText(), texts::startFailed("exit status 2", "late\n"));
}

// The first Start's command is held; a second Start's command fails at once
// and reports while the first still runs, which then reports in its turn.
void PanelTest::startTasksRunAtOnceAndEachReports()
{
    StubTools tools;
    const QByteArray first = tools.filePath("first").toUtf8();
    tools.addScript("systemctl", "if mkdir '" + first + "' 2>/dev/null; then\n"
                        + waitForRelease(tools.path(), "systemctl") + "echo late; exit 2\nfi\nexit 3");
    tools.putFirstOnPath();

    QTest::mouseClick(btnstart, Qt::LeftButton);
    QTRY_VERIFY(readLog(tools).contains("begin systemctl start apache2"));
    QTest::mouseClick(btnstart, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), texts::startFailed("exit status 3", ""));
    QVERIFY2(!readLog(tools).contains("end"), "the first command ended before it was released");

    QVERIFY(releaseStandIns(tools));
    QTRY_COMPARE(txtoutput->toPlainText(), texts::startFailed("exit status 2", "late\n"));
    QVERIFY(backgroundTasksSettled());
}

void PanelTest::statusIsPaintedBeforeItsCommandStarts_data()
{
    QTest::addColumn<QString>("buttonName");
    for (const char* name : {"Start", "Stop", "Restart", "KILL"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// While a command runs, the user sees what was painted before it started,
// whatever the label's text says meanwhile. Until the stand-in has started,
// the label gets the calls the click handler waits for and nothing else.
void PanelTest::statusIsPaintedBeforeItsCommandStarts()
{
    QFETCH(QString, buttonName);
    if (QFile call(systemCallFileOf(clickHandler_)); !call.open(QIODevice::ReadOnly) || call.readAll().isEmpty()) {
        QVERIFY2(!kernelTellsWhatAHeldThreadWaitsOn(),
                 "about to skip, but the kernel does tell what a thread waits on: a thread held on a lock is seen "
                 "sleeping on it");
        QSKIP(qPrintable("this kernel does not tell what a thread waits on: " + systemCallFileOf(clickHandler_)));
    }
    lbl_msg->setText(texts::text("order"));
    StubTools tools;
    tools.addScript("systemctl", waitForRelease(tools.path(), "systemctl"));
    tools.addScript("killall", waitForRelease(tools.path(), "killall"));
    tools.putFirstOnPath();
    const QString standInStarted = tools.filePath("log");
    const PaintedTexts painted(lbl_msg, standInStarted);

    QTest::mouseClick(button(buttonName), Qt::LeftButton);
    QVERIFY2(deliverOnlyAwaitedCallsUntil(clickHandler_, lbl_msg, [&] { return QFile::exists(standInStarted); }),
             "the stand-in did not start");
    QVERIFY2(painted.paintedBeforeStandInStarted(texts::status(buttonName)), qPrintable(painted.history()));

    QVERIFY(releaseStandIns(tools));
    QTRY_VERIFY(readLog(tools).contains("end"));
    QVERIFY(backgroundTasksSettled());
}

void PanelTest::laterClicksWaitTheirTurn()
{
    StubTools tools;
    tools.addScript("systemctl", waitForRelease(tools.path(), "systemctl"));
    tools.putFirstOnPath();

    QTest::mouseClick(btnstop, Qt::LeftButton);
    QTRY_VERIFY(readLog(tools).contains("begin systemctl stop"));
    QCOMPARE(lbl_msg->text(), texts::status("Stop"));
    QCOMPARE(txtoutput->toPlainText(), QStringLiteral("before"));

    // Clicked while Stop waits: handled after it, in the order of the clicks.
    QTest::mouseClick(btnrestart, Qt::LeftButton);
    QTest::mouseClick(btnstop, Qt::LeftButton);
    QVERIFY(releaseStandIns(tools));

    QTRY_COMPARE(readLog(tools),
                 QByteArray("begin systemctl stop apache2\nend systemctl stop apache2\n"
                            "begin systemctl restart apache2\nend systemctl restart apache2\n"
                            "begin systemctl stop apache2\nend systemctl stop apache2\n"));
    QTRY_COMPARE(txtoutput->toPlainText(), texts::text("stop_done"));
    QCOMPARE(lbl_msg->text(), texts::status("Stop"));
}

void PanelTest::lateStartReportsOnlyAFailure_data()
{
    QTest::addColumn<QByteArray>("startEnds"); // how the held systemctl start ends
    QTest::addColumn<QString>("output");
    QTest::newRow("a late failure replaces Stop's text")
        << QByteArray("echo 'Job for apache2.service failed.'; exit 1")
        << texts::startFailed("exit status 1", "Job for apache2.service failed.\n");
    QTest::newRow("a late success leaves Stop's text") << QByteArray("echo 'Started.'; exit 0") << texts::text("stop_done");
}

// Start, then Stop while systemctl start still runs; then Start's command ends.
void PanelTest::lateStartReportsOnlyAFailure()
{
    QFETCH(QByteArray, startEnds);
    QFETCH(QString, output);

    StubTools tools;
    tools.addScript("systemctl", "[ \"$1\" = stop ] && exit 0\n" + waitForRelease(tools.path(), "systemctl") + startEnds);
    tools.putFirstOnPath();

    QTest::mouseClick(btnstart, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), texts::text("start_first"));
    QTRY_VERIFY(readLog(tools).contains("begin systemctl start apache2"));
    QTest::mouseClick(btnstop, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), texts::text("stop_done"));
    QVERIFY(releaseStandIns(tools));
    QTRY_VERIFY(readLog(tools).contains("end systemctl start apache2"));
    QVERIFY(backgroundTasksSettled());
    QCOMPARE(txtoutput->toPlainText(), output);
    QCOMPARE(lbl_msg->text(), texts::status("Stop"));
}

void PanelTest::windowGrowsToFitAndNeverShrinks_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("wider");
    QTest::addColumn<bool>("taller");

    QStringList manyLines;
    for (int i = 0; i < 60; ++i)
        manyLines << QStringLiteral("line %1").arg(i);
    QTest::newRow("a long line widens both columns")
        << QString() << QString(60, QLatin1Char('w')) << true << false;
    QTest::newRow("many lines make it taller") << QString() << manyLines.join('\n') << false << true;
    QTest::newRow("a long status text widens both columns")
        << QStringLiteral("Last Action: ") + QString(200, QLatin1Char('s')) << QString() << true << false;
    QTest::newRow("tabs count at their full width")
        << QString() << QString(20, QLatin1Char('\t')) << true << false;
}

void PanelTest::windowGrowsToFitAndNeverShrinks()
{
    QFETCH(QString, status);
    QFETCH(QString, output);
    QFETCH(bool, wider);
    QFETCH(bool, taller);

    const QSize before = window_->size();
    if (!status.isEmpty())
        showStatus(status);
    if (!output.isEmpty())
        replaceOutput(output);

    if (wider)
        QTRY_VERIFY(window_->width() > before.width());
    if (taller)
        QTRY_VERIFY(window_->height() > before.height());
    QTRY_COMPARE(window_->minimumSize(), window_->size());
    QCOMPARE(window_->maximumSize(), window_->size());
    QTRY_COMPARE(txtoutput->width(), btnstart->width());
    QCOMPARE(txtoutput->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(txtoutput->verticalScrollBar()->maximum(), 0);
    QVERIFY(lbl_msg->width() >= lbl_msg->minimumSizeHint().width());

    const QSize grown = window_->size();
    showStatus(QStringLiteral("order:"));
    replaceOutput(QStringLiteral("short"));
    QCoreApplication::processEvents();
    QTRY_COMPARE(txtoutput->toPlainText(), QStringLiteral("short"));
    QCOMPARE(window_->size(), grown);
}

QTEST_MAIN(PanelTest)
#include "test_panel.moc"
