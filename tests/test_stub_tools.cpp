// The stand-ins' own set-up (stub_tools.h), on which the tests of what the
// children get as their standard input lean: while StandardInputIsAPipe
// lives, this process's standard input is a pipe whatever it was before,
// the null device that ctest gives included; a child that inherited it
// would then show it. Afterwards it is what it was.
#include "stub_tools.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What descriptor 0 is: "closed", "pipe", or the file's device and inode.
QByteArray standardInput()
{
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0)
        return "closed";
    if (S_ISFIFO(status.st_mode))
        return "pipe";
    return QByteArray::number(quint64(status.st_dev)) + ":" + QByteArray::number(quint64(status.st_ino));
}

} // namespace

class StubToolsTest : public QObject {
    Q_OBJECT

private slots:
    void standardInputIsAPipeWhileItLives_data();
    void standardInputIsAPipeWhileItLives();
};

void StubToolsTest::standardInputIsAPipeWhileItLives_data()
{
    QTest::addColumn<QByteArray>("before"); // a file to open as standard input first; empty: closed
    QTest::newRow("the null device, as ctest gives") << QByteArray("/dev/null");
    QTest::newRow("a file") << QByteArray(QUORVANE_TEST_TEXTS);
    QTest::newRow("closed") << QByteArray();
}

void StubToolsTest::standardInputIsAPipeWhileItLives()
{
    QFETCH(QByteArray, before);
    const int own = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    auto restore = qScopeGuard([own] {
        if (own >= 0) {
            ::dup2(own, STDIN_FILENO);
            ::close(own);
        } else {
            ::close(STDIN_FILENO);
        }
    });
    ::close(STDIN_FILENO);
    if (!before.isEmpty())
        QCOMPARE(::open(before.constData(), O_RDONLY), STDIN_FILENO);
    const QByteArray was = standardInput();
    QVERIFY(was != "pipe");

    {
        StandardInputIsAPipe pipe;
        QVERIFY(pipe.replaced());
        QCOMPARE(standardInput(), QByteArray("pipe"));
    }
    QCOMPARE(standardInput(), was);
}

QTEST_MAIN(StubToolsTest)
#include "test_stub_tools.moc"
