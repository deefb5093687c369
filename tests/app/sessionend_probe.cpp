// Stands in for the client at the end of a session: it starts a child standing in for the core,
// says "ready <child pid>", and on a signal stops the child and exits 0. With
// PROBE_SLOW_STOP set it waits that many milliseconds before stopping, so that a test can send a
// second signal while the exit action runs. With PROBE_EARLY_WAIT set it catches the signals, says
// "catching" and waits that many milliseconds before the application exists.
#include "app/SessionEnd.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <QDeadlineTimer>

#include <cstdio>
#include <unistd.h>

namespace
{
    void say(const QByteArray& line)
    {
        std::fputs(line.constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

int main(int argc, char* argv[])
{
    SessionEnd::catchSignals();
    if (const int early = qEnvironmentVariableIntValue("PROBE_EARLY_WAIT"); early > 0) {
        say("catching");
        // Not sleep(): a signal would cut it short.
        QDeadlineTimer until(early);
        while (!until.hasExpired()) {
            usleep(10000);
        }
    }
    QCoreApplication app(argc, argv);
    QProcess core;
    core.start(QStringLiteral("sleep"), {QStringLiteral("300")});
    if (!core.waitForStarted()) {
        return 3;
    }
    const int delay = qEnvironmentVariableIntValue("PROBE_SLOW_STOP");

    SessionEnd sessionEnd([&core, delay] {
        say("stopping");
        QTimer::singleShot(delay, &core, [&core] {
            QObject::connect(&core, &QProcess::finished, &core, [] {
                say("stopped");
                QCoreApplication::exit(0);
            });
            core.terminate();
        });
    });
    say("ready " + QByteArray::number(core.processId()));
    return QCoreApplication::exec();
}
