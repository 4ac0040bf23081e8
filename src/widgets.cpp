#include "widgets.h"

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
