// How the real program ends where no window is shown yet: on SIGINT, SIGTERM
// or SIGHUP (its terminal closed) during start-up with status 0, and with
// status 1 and the toolkit's words when there is no display to open its
// window on. Ending with the window open,
// idle, while Stop waits or while a Start task runs, is tested on a real
// desktop (tests/e2e, class Ending).
#include <QFile>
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

} // namespace

class EndingTest : public QObject {
    Q_OBJECT

private slots:
    void signalDuringStartUpEndsWithZero_data();
    void signalDuringStartUpEndsWithZero();
    void missingDisplayExitsWithOneAndSaysWhy();
};

void EndingTest::signalDuringStartUpEndsWithZero_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT (Ctrl+C in its terminal)") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP (its terminal closed)") << SIGHUP;
}

void EndingTest::signalDuringStartUpEndsWithZero()
{
    QFETCH(int, signal);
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

    QTRY_VERIFY_WITH_TIMEOUT(catches(panel.processId(), signal), 20000);
    QVERIFY(::kill(pid_t(panel.processId()), signal) == 0);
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
