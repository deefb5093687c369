#include "app/CommandLine.h"
#include "app/FileCopier.h"
#include "app/MyApp.h"
#include "app/SessionEnd.h"
#include "app/SingleInstance.h"
#include "app/Startup.h"
#include "base/Console.h"
#include "desktop/Notifications.h"
#include "desktop/QtTrayFacility.h"
#include "desktop/WindowController.h"
#include "settings/CredentialStore.h"

#include <QApplication>
#include <QCoroSignal>
#include <QTimer>

#include <chrono>
#include <optional>

#include <time.h>

namespace
{
    // A copy of a large core at the lowest priority on a busy machine; the session's end gives more.
    constexpr std::chrono::milliseconds installerAtExit{2000};

    // Another client of this user: shown, or, when it does not answer, reported instead of a second
    // client on the same configuration directory. Nothing when there is none.
    std::optional<int> handOver(const QString& instancePath)
    {
        switch (SingleInstance::activate(instancePath)) {
        case SingleInstance::Activation::Activated:
            return 0;
        case SingleInstance::Activation::NoAnswer:
            Console::print(QStringLiteral("another Vantrel Desktop of this user is running but does not answer "
                                          "(stopped or hung); not starting a second one on the same files"));
            return 1;
        case SingleInstance::Activation::NoClient:
            break;
        }
        return std::nullopt;
    }
}

int main(int argc, char* argv[])
{
    // First of all: a log-out or Ctrl-C from here on waits for the exit action, so no signal ends
    // the process halfway through writing a file or leaves the core behind.
    SessionEnd::catchSignals();

    if (const std::optional<int> exitCode = CommandLine::handle(argc, argv)) {
        return *exitCode;
    }
    // Before anything else starts: a second launch only brings the running client's window up.
    const QString instancePath = SingleInstance::socketPath();
    if (const std::optional<int> code = handOver(instancePath)) {
        return *code;
    }

    QApplication app(argc, argv);
    // Shells match the window to its launcher entry by this name; the icon is the entry's too
    // (set by the start-up, once the first frame is painted).
    QGuiApplication::setDesktopFileName(QStringLiteral("vantrel-desktop"));
    SingleInstance instance(instancePath);
    // Another client may have started in the meantime.
    if (!instance.listen()) {
        if (const std::optional<int> code = handOver(instancePath)) {
            return *code;
        }
    }
    // The window only hides; the tray's exit entry ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    // The real platform parts are made here and handed down. One tray icon for the process;
    // notifications fall back to its message on a desktop without a notification server.
    QtTrayFacility trayFacility;
    Notifications::install(Notifier::forDesktop(trayFacility));

    Startup startup(
        trayFacility, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
    startup.setStartHidden(CommandLine::startsHidden(QCoreApplication::arguments()));
    QCoro::Task<> started = startup.run();
    // The session's end (log-out, kill, Ctrl-C) runs the tray's exit: stop the core, then exit 0.
    // A signal during start-up waits for the root, whose tray owns that exit.
    SessionEnd sessionEnd([&startup] {
        if (MyApp* root = startup.root()) {
            root->exitSession();
            return;
        }
        QObject::connect(&startup, &Startup::rootBuilt, &startup, [&startup] { startup.root()->exitSession(); });
        // A start-up that never builds its root still ends.
        QTimer::singleShot(SessionEnd::gracePeriod, &startup, [&startup] {
            if (!startup.root()) {
                QCoreApplication::exit(0);
            }
        });
    });
    QObject::connect(&instance, &SingleInstance::activationRequested, &startup, [&startup] {
        if (WindowController* controller = startup.windowController()) {
            controller->focus();
        }
    });
    QCoro::Task<> measured;
    // Read only by bench/startup: report the first frame's wall-clock time, then quit once the
    // installer is through, so that its copies count in the peak memory.
    if (qEnvironmentVariableIsSet("VANTREL_QUIT_AFTER_FIRST_FRAME")) {
        // Taken inside the signal, as the floor takes it inside its paint event: an awaited
        // signal resumes later, after the frame's painting and whatever else is queued.
        QObject::connect(&startup, &Startup::firstFrame, &startup, [] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            Console::print(QStringLiteral("first-frame-ns %1").arg(qint64(now.tv_sec) * 1000000000 + now.tv_nsec));
        });
        measured = [](Startup& startup) -> QCoro::Task<> {
            QCoro::Task<> installer = startup.takeInstaller();
            co_await qCoro(&startup, &Startup::firstFrame);
            co_await std::move(installer);
            // exit(), not quit(): quit() asks the windows to close, which prevent-close refuses.
            QCoreApplication::exit(0);
        }(startup);
    }
    const int exitCode = QApplication::exec();
    startup.finishInstaller(installerAtExit);
    return exitCode;
}
