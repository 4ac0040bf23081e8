// The panel as a user sees it: the real widgets in the real window, clicked
// with stand-in systemctl and killall programs at the front of PATH.
#include "panel.h"
#include "stub_tools.h"
#include "tasks.h"
#include "widgets.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

namespace {

const QString stopDone = QStringLiteral(
    "stopping server plese whait this take 2 seconds or more.\n"
    "check in your browser if server has stopped,\n"
    " if this server cant stop you allways can kill the Apache service\n"
    "command used:\n"
    "([Terminal]systemctl stop apache2)");
const QString restartDone = QStringLiteral("Restarting Server\n command used:\nsystemctl restart apache2");
const QString startFirst = QStringLiteral("server is running\ncommand used:\nsystemctl start apache2");
const QString killAdvice = QStringLiteral(
    "if your OS cant kill Apache services try:\nsudo killall -9 apache2 in your terminal");
const QString killAdminHint = QStringLiteral(
    "\n if the program is not being running as admin\n you will not be able to kill services");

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
// saying it has begun; it polls, as a script has no better way to wait, and
// gives up after a minute so that a failed test leaves nothing running.
QByteArray waitForRelease(const QString& dir, const QByteArray& name)
{
    const QByteArray d = dir.toUtf8();
    return "echo \"begin " + name + " $*\" >> '" + d + "/log'\n"
        "i=0; while [ ! -e '" + d + "/release' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
        "echo \"end " + name + " $*\" >> '" + d + "/log'\n";
}

QByteArray readLog(const StubTools& tools)
{
    QFile log(tools.filePath("log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

} // namespace

class PanelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void startsWithItsTextsAndLayout();
    void tabMovesFocusInVisualOrderAndSpacePresses();
    void actionWritesItsTexts_data();
    void actionWritesItsTexts();
    void startShowsFirstTextBeforeItsCommandEnds();
    void statusIsDrawnWhileCommandRunsAndLaterClicksWait();
    void lateStartFailureReplacesLaterText();
    void windowGrowsToFitAndNeverShrinks_data();
    void windowGrowsToFitAndNeverShrinks();
    void draggedEdgeDoesNotResize();

private:
    QWidget* window_ = nullptr;
};

void PanelTest::initTestCase()
{
    labels();
    chargeButtons();
    window_ = buildWindow();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    QCOMPARE(txtoutput->toPlainText(), QStringLiteral("Quorvane by " QUORVANE_PUBLISHER_ADDRESS));
}

void PanelTest::init()
{
    // A text no action writes, so that a stale text never passes for a new one.
    txtoutput->setPlainText(QStringLiteral("before"));
}

void PanelTest::startsWithItsTextsAndLayout()
{
    QCOMPARE(window_->windowTitle(), QStringLiteral("Quorvane - " QUORVANE_PUBLISHER_ADDRESS));
    QCOMPARE(lbl_msg->text(), QStringLiteral("order:"));
    QCOMPARE(lbl_ver->text(), QStringLiteral("version: 1.0 Alpha"));
    QCOMPARE(window_->size(), QSize(400, 400));
    QCOMPARE(window_->minimumSize(), window_->maximumSize());
    QCOMPARE(txtoutput->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!txtoutput->isReadOnly());
    QVERIFY(!lbl_msg->wordWrap());

    const QList<QWidget*> stack = {btnstart, btnstop, btnrestart, btnkill, lbl_msg, lbl_ver};
    const QStringList texts = {"Start", "Stop", "Restart", "KILL"};
    for (int i = 0; i < stack.size(); ++i) {
        if (i < texts.size())
            QCOMPARE(static_cast<QPushButton*>(stack[i])->text(), texts[i]);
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

void PanelTest::tabMovesFocusInVisualOrderAndSpacePresses()
{
    StubTools tools;
    tools.addScript("systemctl", "exit 0");
    tools.putFirstOnPath();
    QApplication::setActiveWindow(window_);
    QVERIFY(QTest::qWaitForWindowActive(window_));

    btnstart->setFocus();
    const QList<QWidget*> order = {btnstart, btnstop, btnrestart, btnkill, txtoutput};
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), order[i]);
    }
    QTest::keyClick(txtoutput, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), txtoutput);
    QVERIFY2(txtoutput->toPlainText().contains('\t'), "the output box keeps Tab for itself");

    btnkill->setFocus();
    QTest::keyClick(btnkill, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), btnrestart);
    QTest::keyClick(btnrestart, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), btnstop);

    QTest::keyClick(btnstop, Qt::Key_Space);
    QTRY_COMPARE(txtoutput->toPlainText(), stopDone);
    QCOMPARE(lbl_msg->text(), QStringLiteral("Last Action: stop Server"));
}

void PanelTest::actionWritesItsTexts_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<QByteArray>("stub"); // the body of the stand-in the button runs; empty: none on PATH
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("output");

    const QString stop = "Last Action: stop Server";
    const QString restart = "Last Action: Restarting Server";
    const QString kill = "Last Action: quit Server";
    const QString start = "Last Action: start Server";

    QTest::newRow("stop succeeds") << "Stop" << QByteArray("exit 0") << stop << stopDone;
    QTest::newRow("stop refused: the tool's words are discarded")
        << "Stop" << QByteArray("echo 'Access denied' >&2; exit 1") << stop << "Error: exit status 1";
    QTest::newRow("stop without systemctl") << "Stop" << QByteArray() << stop
        << "Error: exec: \"systemctl\": executable file not found in $PATH";
    QTest::newRow("restart succeeds") << "Restart" << QByteArray("echo ignored; exit 0") << restart << restartDone;
    QTest::newRow("restart fails") << "Restart" << QByteArray("exit 4") << restart << "Error: exit status 4";
    QTest::newRow("restart killed by a signal")
        << "Restart" << QByteArray("kill -TERM $$") << restart << "Error: signal: terminated";
    QTest::newRow("restart without systemctl") << "Restart" << QByteArray() << restart
        << "Error: exec: \"systemctl\": executable file not found in $PATH";
    QTest::newRow("kill succeeds silently: advice follows the first line")
        << "KILL" << QByteArray("exit 0") << kill << " All Apache sevices Killed\n" + killAdvice;
    QTest::newRow("kill succeeds with output, passed through unchanged")
        << "KILL" << QByteArray("printf 'one\\n  two  '; printf 'three\\n' >&2") << kill
        << " All Apache sevices Killed\none\n  two  three\n" + killAdvice;
    QTest::newRow("kill finds no process")
        << "KILL" << QByteArray("echo 'apache2: no process found' >&2; exit 1") << kill
        << "Error:exit status 1\napache2: no process found\n" + killAdminHint;
    QTest::newRow("kill output that looks like a placeholder is shown as printed")
        << "KILL" << QByteArray("printf '{failure}{output}'") << kill
        << " All Apache sevices Killed\n{failure}{output}" + killAdvice;
    QTest::newRow("kill without killall") << "KILL" << QByteArray() << kill
        << "Error:exec: \"killall\": executable file not found in $PATH\n" + killAdminHint;
    QTest::newRow("start fails with the tool's words")
        << "Start" << QByteArray("echo 'Failed to start apache2.service: Access denied' >&2; exit 1") << start
        << "exit status 1: Failed to start apache2.service: Access denied\n";
    QTest::newRow("start without systemctl") << "Start" << QByteArray() << start
        << "exec: \"systemctl\": executable file not found in $PATH: ";
    QTest::newRow("start succeeds: its first text stays")
        << "Start" << QByteArray("exit 0") << start << startFirst;
}

void PanelTest::actionWritesItsTexts()
{
    QFETCH(QString, buttonName);
    QFETCH(QByteArray, stub);
    QFETCH(QString, status);
    QFETCH(QString, output);

    StubTools tools;
    const QString program = buttonName == "KILL" ? "killall" : "systemctl";
    if (!stub.isEmpty())
        tools.addScript(program, "echo \"$*\" > '" + tools.filePath("args").toUtf8() + "'\n" + stub);
    tools.putFirstOnPath(QByteArray()); // nothing but the stand-ins

    QTest::mouseClick(button(buttonName), Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), output);
    QCOMPARE(lbl_msg->text(), status);
    if (!stub.isEmpty()) {
        QFile args(tools.filePath("args"));
        QTRY_VERIFY(args.exists());
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QByteArray expected = buttonName == "KILL" ? "-9 apache2\n" : buttonName.toLower().toUtf8() + " apache2\n";
        QCOMPARE(args.readAll(), expected);
    }
}

void PanelTest::startShowsFirstTextBeforeItsCommandEnds()
{
    StubTools tools;
    tools.addScript("systemctl", waitForRelease(tools.path(), "systemctl") + "echo late; exit 2");
    tools.putFirstOnPath();

    QTest::mouseClick(btnstart, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), startFirst);
    QTRY_VERIFY(readLog(tools).contains("begin systemctl start apache2"));
    QCOMPARE(lbl_msg->text(), QStringLiteral("Last Action: start Server"));
    QFile(tools.filePath("release")).open(QIODevice::WriteOnly);
    QTRY_COMPARE(txtoutput->toPlainText(), QStringLiteral("exit status 2: late\n"));
}

void PanelTest::statusIsDrawnWhileCommandRunsAndLaterClicksWait()
{
    StubTools tools;
    tools.addScript("systemctl", waitForRelease(tools.path(), "systemctl"));
    tools.putFirstOnPath();

    QTest::mouseClick(btnstop, Qt::LeftButton);
    QTRY_VERIFY(readLog(tools).contains("begin systemctl stop"));
    QCOMPARE(lbl_msg->text(), QStringLiteral("Last Action: stop Server"));
    QCOMPARE(txtoutput->toPlainText(), QStringLiteral("before"));

    // Clicked while Stop waits: handled after it, in the order of the clicks.
    QTest::mouseClick(btnrestart, Qt::LeftButton);
    QTest::mouseClick(btnstop, Qt::LeftButton);
    QFile(tools.filePath("release")).open(QIODevice::WriteOnly);

    QTRY_COMPARE(readLog(tools),
                 QByteArray("begin systemctl stop apache2\nend systemctl stop apache2\n"
                            "begin systemctl restart apache2\nend systemctl restart apache2\n"
                            "begin systemctl stop apache2\nend systemctl stop apache2\n"));
    QTRY_COMPARE(txtoutput->toPlainText(), stopDone);
    QCOMPARE(lbl_msg->text(), QStringLiteral("Last Action: stop Server"));
}

void PanelTest::lateStartFailureReplacesLaterText()
{
    StubTools tools;
    tools.addScript("systemctl",
                    "[ \"$1\" = stop ] && exit 0\n" + waitForRelease(tools.path(), "systemctl")
                        + "echo 'Job for apache2.service failed.'; exit 1");
    tools.putFirstOnPath();

    QTest::mouseClick(btnstart, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), startFirst);
    QTest::mouseClick(btnstop, Qt::LeftButton);
    QTRY_COMPARE(txtoutput->toPlainText(), stopDone);
    QFile(tools.filePath("release")).open(QIODevice::WriteOnly);
    QTRY_COMPARE(txtoutput->toPlainText(), QStringLiteral("exit status 1: Job for apache2.service failed.\n"));
    QCOMPARE(lbl_msg->text(), QStringLiteral("Last Action: stop Server"));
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

void PanelTest::draggedEdgeDoesNotResize()
{
    const QSize before = window_->size();
    window_->resize(before + QSize(120, 80));
    QCOMPARE(window_->size(), before);
    window_->resize(before - QSize(120, 80));
    QCOMPARE(window_->size(), before);
}

QTEST_MAIN(PanelTest)
#include "test_panel.moc"
