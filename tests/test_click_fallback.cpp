// When no thread can be started, as under a tight limit on processes or
// memory: clicks are still handled, on the thread that draws the window, and
// Start says why its command could not be run.
#include "painted_texts.h"
#include "panel.h"
#include "stub_tools.h"
#include "tasks.h"
#include "texts.h"
#include "widgets.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <sys/resource.h>

namespace {

// The process's address space in use now, in bytes; 0 if unknown.
rlim_t addressSpaceInUse()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmSize:"))
            return rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) * 1024;
    }
    return 0;
}

// For as long as it lives, leaves the process a little more address space
// than it uses: enough for a few widgets, too little for a thread's stack.
// Unlike a limit on processes, this one holds for root too.
class NoRoomForANewThread {
public:
    NoRoomForANewThread()
    {
        const rlim_t inUse = addressSpaceInUse();
        if (inUse == 0 || ::getrlimit(RLIMIT_AS, &saved_) != 0)
            return;
        const struct rlimit tight {inUse + 2 * 1024 * 1024, saved_.rlim_max};
        set_ = ::setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~NoRoomForANewThread()
    {
        if (set_)
            ::setrlimit(RLIMIT_AS, &saved_);
    }
    NoRoomForANewThread(const NoRoomForANewThread&) = delete;
    NoRoomForANewThread& operator=(const NoRoomForANewThread&) = delete;

    bool set() const { return set_; }

private:
    struct rlimit saved_ {};
    bool set_ = false;
};

QPushButton* buttonLabelled(const QString& text)
{
    for (QPushButton* button : {btnstart, btnstop, btnrestart, btnkill})
        if (button->text() == text)
            return button;
    return nullptr;
}

} // namespace

class ClickFallbackTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void clicksAreStillHandledWithoutAThreadOfTheirOwn();
    void statusIsPaintedBeforeACommandThatHoldsTheWindow_data();
    void statusIsPaintedBeforeACommandThatHoldsTheWindow();
    void startSaysWhyItsTaskCannotStart();
};

void ClickFallbackTest::initTestCase()
{
    labels();
    {
        NoRoomForANewThread tight;
        QVERIFY(tight.set());
        chargeButtons();
    }
    const QThread* handlers = clickHandlerContext()->thread();
    QVERIFY2(handlers == QThread::currentThread() || !handlers->isRunning(),
             "the click-handler thread started despite the limit: this test would show nothing");
    QWidget* window = buildWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void ClickFallbackTest::clicksAreStillHandledWithoutAThreadOfTheirOwn()
{
    StubTools tools;
    tools.addScript("systemctl", "echo \"$*\" >> '" + tools.filePath("log").toUtf8() + "'");
    tools.putFirstOnPath();

    QTest::mouseClick(btnrestart, Qt::LeftButton);
    QTest::mouseClick(btnstop, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), texts::text("stop_done"));
    QCOMPARE(lbl_msg->text(), texts::status("Stop"));
    QFile log(tools.filePath("log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("restart apache2\nstop apache2\n"));
}

void ClickFallbackTest::statusIsPaintedBeforeACommandThatHoldsTheWindow_data()
{
    QTest::addColumn<QString>("buttonName");
    for (const char* name : {"Stop", "Restart", "KILL"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Here the command runs on the thread that draws the window, so nothing is
// drawn until it has ended: the status the user reads meanwhile is the one
// painted before the command started.
void ClickFallbackTest::statusIsPaintedBeforeACommandThatHoldsTheWindow()
{
    QFETCH(QString, buttonName);
    lbl_msg->setText(texts::text("order"));
    StubTools tools;
    const QString standInStarted = tools.filePath("started");
    for (const char* program : {"systemctl", "killall"})
        tools.addScript(program, ": > '" + standInStarted.toUtf8() + "'");
    tools.putFirstOnPath();
    const PaintedTexts painted(lbl_msg, standInStarted);

    QTest::mouseClick(buttonLabelled(buttonName), Qt::LeftButton);
    QTRY_VERIFY(QFile::exists(standInStarted));
    QVERIFY2(painted.paintedBeforeStandInStarted(texts::status(buttonName)), qPrintable(painted.history()));
}

void ClickFallbackTest::startSaysWhyItsTaskCannotStart()
{
    StubTools tools;
    tools.addScript("systemctl", ": > '" + tools.filePath("ran").toUtf8() + "'");
    tools.putFirstOnPath();
    {
        NoRoomForANewThread tight;
        QVERIFY(tight.set());
        QTest::mouseClick(btnstart, Qt::LeftButton);
    }
    QTRY_COMPARE(txtoutput->toPlainText(), "start background task: resource temporarily unavailable: ");
    QCOMPARE(lbl_msg->text(), texts::status("Start"));
    QVERIFY(!QFile::exists(tools.filePath("ran")));
}

QTEST_MAIN(ClickFallbackTest)
#include "test_click_fallback.moc"
