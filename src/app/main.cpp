#include "app/Startup.h"
#include "settings/Console.h"

#include <QApplication>
#include <QCoroSignal>

#include <time.h>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The window only hides; the tray's exit entry ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    Startup startup;
    QCoro::Task<> started = startup.run();
    QCoro::Task<> measured;
    // Read only by bench/startup: report the first frame's wall-clock time, then quit once the
    // installer is through, so that its copies count in the peak memory.
    if (qEnvironmentVariableIsSet("VANTREL_QUIT_AFTER_FIRST_FRAME")) {
        measured = [](Startup& startup) -> QCoro::Task<> {
            QCoro::Task<> installer = startup.takeInstaller();
            co_await qCoro(&startup, &Startup::firstFrame);
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            Console::print(QStringLiteral("first-frame-ns %1").arg(qint64(now.tv_sec) * 1000000000 + now.tv_nsec));
            co_await std::move(installer);
            // exit(), not quit(): quit() asks the windows to close, which prevent-close refuses.
            QCoreApplication::exit(0);
        }(startup);
    }
    return QApplication::exec();
}
