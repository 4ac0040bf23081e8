// The toolkit's floor for the start-up benchmark: the panel's widgets in the
// panel's layout with the panel's texts, and nothing else. No click handlers,
// no threads, no signal handling, no fitting of the window to its text.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvane floor"));
    auto* content = new QWidget;
    auto* grid = new QGridLayout(content);
    auto* stack = new QVBoxLayout;
    for (const char* text : {"Start", "Stop", "Restart", "KILL"})
        stack->addWidget(new QPushButton(QString::fromLatin1(text)));
    for (const char* text : {"order:", "version: 1.0 Alpha"})
        stack->addWidget(new QLabel(QString::fromLatin1(text)));
    stack->addStretch();
    auto* output = new QPlainTextEdit(QStringLiteral("Quorvane by " QUORVANE_PUBLISHER_ADDRESS));
    output->setLineWrapMode(QPlainTextEdit::NoWrap);
    output->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->addLayout(stack, 0, 0);
    grid->addWidget(output, 0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    window.setCentralWidget(content);
    window.setFixedSize(400, 400);
    window.show();
    return app.exec();
}
