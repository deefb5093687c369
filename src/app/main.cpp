#include "app/Startup.h"
#include "settings/Console.h"

#include <QApplication>
#include <QTimer>

#include <time.h>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The window only hides; the tray's exit entry ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    Startup startup;
    // Read only by bench/startup: report the first frame's wall-clock time, then quit.
    if (qEnvironmentVariableIsSet("VANTREL_QUIT_AFTER_FIRST_FRAME")) {
        QObject::connect(&startup, &Startup::firstFrame, &app, [] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            Console::print(QStringLiteral("first-frame-ns %1").arg(qint64(now.tv_sec) * 1000000000 + now.tv_nsec));
            // exit(), not quit(): quit() asks the windows to close, which prevent-close refuses.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        });
    }
    QCoro::Task<> started = startup.run();
    return QApplication::exec();
}
