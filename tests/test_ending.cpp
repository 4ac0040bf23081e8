// How the real program ends: on SIGINT and SIGTERM with status 0 at once,
// even while an action waits for its command, and with status 1 and the
// toolkit's words when there is no display to open its window on.
#include "stub_tools.h"

#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

QString programPath()
{
    return qEnvironmentVariable("QUORVANE_BINARY");
}

// An X server of the test's own on a display it picks itself.
class XServer {
public:
    XServer()
    {
        server_.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!server_.waitForStarted()) {
            error_ = "Xvfb could not be started (tools/install-deps installs the xvfb package)";
            return;
        }
        QDeadlineTimer deadline(20000);
        while (!server_.canReadLine() && !deadline.hasExpired())
            server_.waitForReadyRead(int(deadline.remainingTime()));
        const QByteArray number = server_.readLine().trimmed();
        if (number.isEmpty())
            error_ = "Xvfb did not say which display it took";
        else
            display_ = ":" + QString::fromLatin1(number);
    }
    ~XServer()
    {
        server_.terminate();
        server_.waitForFinished();
    }

    QString error() const { return error_; }
    QString display() const { return display_; }

private:
    QProcess server_;
    QString display_;
    QString error_;
};

// Whether the process has a handler installed for `signal`.
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

bool isAlive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

} // namespace

class EndingTest : public QObject {
    Q_OBJECT

private slots:
    void signalEndsProgramWhileStopWaits_data();
    void signalEndsProgramWhileStopWaits();
    void signalDuringStartUpEndsWithZero();
    void missingDisplayExitsWithOneAndSaysWhy();
};

void EndingTest::signalEndsProgramWhileStopWaits_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void EndingTest::signalEndsProgramWhileStopWaits()
{
    QFETCH(int, signal);
    XServer x;
    QVERIFY2(x.error().isEmpty(), qPrintable(x.error()));

    StubTools tools;
    const QByteArray pidFile = tools.filePath("systemctl.pid").toUtf8();
    tools.addScript("systemctl", "echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile
                                     + "'\nexec sleep 60");

    QProcess panel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", x.display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("PATH", tools.path() + ":/usr/bin:/bin");
    // Without a session bus, the D-Bus library would launch one through the
    // X server and leave it behind; a bus that is not there keeps it from that.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tools.filePath("no-bus"));
    panel.setProcessEnvironment(environment);
    panel.start(programPath(), {});
    QVERIFY2(panel.waitForStarted(), qPrintable(panel.errorString()));

    // Focus starts on Start; Tab moves it to Stop and Space presses it.
    QProcess xdotool;
    xdotool.setProcessEnvironment(environment);
    xdotool.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Quorvane - ", "windowfocus", "--sync", "%1",
                              "key", "--delay", "50", "Tab", "space"});
    QVERIFY2(xdotool.waitForFinished(20000), "xdotool is missing or hung (tools/install-deps installs it)");
    QVERIFY2(xdotool.exitCode() == 0, xdotool.readAllStandardError().constData());

    QFile pid(QString::fromUtf8(pidFile));
    QTRY_VERIFY_WITH_TIMEOUT(pid.exists(), 20000);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const pid_t child = pid.readAll().trimmed().toInt();
    QVERIFY(child > 0);

    QVERIFY(::kill(pid_t(panel.processId()), signal) == 0);
    QVERIFY2(panel.waitForFinished(5000), "the program did not end at once");
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 0);
    QCOMPARE(panel.readAllStandardError().contains("QThread"), false);

    QVERIFY2(isAlive(child), "the command still running is left alone");
    ::kill(child, SIGKILL);
}

void EndingTest::signalDuringStartUpEndsWithZero()
{
    // An X server that takes the connection and never answers holds the
    // program inside start-up for as long as the test likes.
    QTcpServer silentServer;
    int display = 100;
    while (!silentServer.listen(QHostAddress::LocalHost, quint16(6000 + display)) && display < 200)
        ++display;
    QVERIFY2(silentServer.isListening(), "no free X display port from 6100 to 6199");

    QProcess panel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QStringLiteral("127.0.0.1:%1").arg(display));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    panel.setProcessEnvironment(environment);
    panel.start(programPath(), {});
    QVERIFY2(panel.waitForStarted(), qPrintable(panel.errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(catches(panel.processId(), SIGTERM), 20000);
    QVERIFY(::kill(pid_t(panel.processId()), SIGTERM) == 0);
    QVERIFY2(panel.waitForFinished(5000), "the program did not end at once");
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 0);
}

void EndingTest::missingDisplayExitsWithOneAndSaysWhy()
{
    QProcess panel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    panel.setProcessEnvironment(environment);
    panel.start(programPath(), {});
    QVERIFY(panel.waitForFinished(20000));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 1);
    const QByteArray words = panel.readAllStandardError();
    QVERIFY2(words.contains("could not connect to display"), words.constData());
}

QTEST_GUILESS_MAIN(EndingTest)
#include "test_ending.moc"
