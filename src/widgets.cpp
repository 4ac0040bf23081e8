#include "widgets.h"

#include "actions.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>

QPushButton* btnstart = nullptr;
QPushButton* btnstop = nullptr;
QPushButton* btnrestart = nullptr;
QPushButton* btnkill = nullptr;
QLabel* lbl_msg = nullptr;
QLabel* lbl_ver = nullptr;
QPlainTextEdit* txtoutput = nullptr;

namespace {

// The object that click handlers run in the context of: it lives on one
// thread of its own whose event queue keeps the clicks in order. Like the
// widgets, it is never destroyed.
QObject* clickHandlerContext()
{
    static QObject* const context = [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("click handlers"));
        auto* object = new QObject;
        object->moveToThread(thread);
        thread->start();
        return object;
    }();
    return context;
}

QPushButton* makeButton(const QString& text, void (*handler)())
{
    auto* button = new QPushButton(text);
    QObject::connect(button, &QPushButton::clicked, clickHandlerContext(), handler);
    return button;
}

} // namespace

void labels()
{
    lbl_msg = new QLabel(QStringLiteral("order:"));
    lbl_ver = new QLabel(QStringLiteral("version: 1.0 Alpha"));
    for (QLabel* label : {lbl_msg, lbl_ver}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(false);
    }
    txtoutput = new QPlainTextEdit(QStringLiteral("Quorvane by " QUORVANE_PUBLISHER_ADDRESS));
    // Screen readers announce the box by this name; it has no visible caption.
    txtoutput->setAccessibleName(QStringLiteral("Output"));
    txtoutput->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtoutput->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtoutput->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void chargeButtons()
{
    btnstart = makeButton(QStringLiteral("Start"), action_btnStart);
    btnstop = makeButton(QStringLiteral("Stop"), action_btnStop);
    btnkill = makeButton(QStringLiteral("KILL"), action_btnKill);
    btnrestart = makeButton(QStringLiteral("Restart"), action_btnRestart);
}

void showStatus(const QString& text)
{
    auto setAndDraw = [text] {
        lbl_msg->setText(text);
        lbl_msg->repaint();
    };
    // Blocking, so that the new text is on screen before the command starts.
    QMetaObject::invokeMethod(lbl_msg, setAndDraw,
                              QThread::currentThread() == lbl_msg->thread() ? Qt::DirectConnection
                                                                            : Qt::BlockingQueuedConnection);
}

void replaceOutput(const QString& text)
{
    // Queued from other threads: the text is set whole on the thread that draws it.
    QMetaObject::invokeMethod(txtoutput, [text] { txtoutput->setPlainText(text); }, Qt::AutoConnection);
}
