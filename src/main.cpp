#include "accessibility_bus.h"
#include "panel.h"
#include "quit_signals.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

QtMessageHandler defaultMessageHandler = nullptr;

// When no window can be opened, Qt says why and then aborts, leaving a core
// dump behind. The program reports the toolkit's own words and exits with 1.
void exitOnFatalMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    defaultMessageHandler(type, context, message);
    if (type == QtFatalMsg) {
        std::fflush(stderr);
        ::_exit(1);
    }
}

} // namespace

int main()
{
    if (const auto failure = quitOnInterruptTerminationOrHangup())
        std::fprintf(stderr, "quorvane: SIGINT, SIGTERM and SIGHUP will not end the program cleanly: %s\n",
                     failure->c_str());
    defaultMessageHandler = qInstallMessageHandler(exitOnFatalMessage);

    // For the toolkit only: the program's own logic reads no environment.
    pointToolkitAtDisplaysAccessibilityBus();

    // The program takes no command-line options, not even the toolkit's own.
    static char name[] = "quorvane";
    static char* arguments[] = {name, nullptr};
    int argumentCount = 1;
    QApplication app(argumentCount, arguments);

    labels();
    chargeButtons();
    QWidget* window = buildWindow();
    window->show();
    QTimer::singleShot(0, &app, tellToolkitsBridgeOfAccessibilityBus);
    const int status = app.exec();

    // An action may still be waiting for its command, and Start tasks may be
    // running: they are not waited for. Ending here, without running static
    // destructors under their feet, is what makes closing the window immediate.
    std::fflush(nullptr);
    ::_exit(status);
}
