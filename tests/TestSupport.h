#pragma once

#include "TimerPhase.h"
#include "base/Console.h"
#include "settings/Preferences.h"
#include "settings/SPUtils.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include <unistd.h>

// A fresh home for one test: HOME, the preferences file and the process-wide store all point into
// a temporary directory that is removed afterwards.
class TempHome
{
public:
    TempHome()
        : m_oldHome(qgetenv("HOME"))
        , m_hadHome(qEnvironmentVariableIsSet("HOME"))
    {
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + "/.config").toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + "/.config");
        Preferences::resetForTesting();
        SPUtils::resetForTesting();
    }
    ~TempHome()
    {
        Preferences::resetForTesting();
        SPUtils::resetForTesting();
        if (m_hadHome) {
            qputenv("HOME", m_oldHome);
        } else {
            qunsetenv("HOME");
        }
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return m_dir.path(); }
    QString configDir() const { return m_dir.path() + "/.vantrelConfig"; }
    QString preferencesFile() const { return m_dir.path() + "/.config/vantrel/vantrel-desktop.conf"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
    bool m_hadHome;
};

// Sets (or, given nothing, unsets) an environment variable until the end of the scope, so an
// early return from a failed check cannot leak it into the next test.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, std::optional<QByteArray> value)
        : m_name(name)
        , m_old(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    ~ScopedEnv() { m_wasSet ? qputenv(m_name, m_old) : qunsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    QByteArray m_old;
    bool m_wasSet;
};

// Collects the lines printed to standard output while it lives.
class PrintCapture
{
public:
    PrintCapture()
    {
        lines().clear();
        Console::setListenerForTesting([](const QString& line) { lines().append(line); });
    }
    ~PrintCapture() { Console::setListenerForTesting(nullptr); }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }
};

template <typename T> struct Outcome
{
    bool done = false;
    std::optional<T> value;
    QString error; // what() of the exception the task ended with, if any
    bool failed() const { return done && !value; }
};

template <> struct Outcome<void>
{
    bool done = false;
    bool succeeded = false;
    QString error;
    bool failed() const { return done && !succeeded; }
};

namespace detail
{
    template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, Outcome<T>* out)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                out->succeeded = true;
            } else {
                out->value = co_await std::move(task);
            }
        } catch (const std::exception& e) {
            out->error = QString::fromUtf8(e.what());
        } catch (...) {
            out->error = QStringLiteral("unknown exception");
        }
        out->done = true;
    }
}

// Runs the event loop until the task ends or the time is up (then done stays false).
template <typename T>
Outcome<T> awaitTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto out = std::make_shared<Outcome<T>>();
    auto runner = detail::capture<T>(std::move(task), out.get());
    QDeadlineTimer deadline(timeout);
    while (!out->done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!out->done) {
            QTest::qWait(5);
        }
    }
    if (!out->done) {
        // The task may still finish later and write into the shared outcome, which stays alive.
        static std::vector<std::shared_ptr<Outcome<T>>> abandoned;
        abandoned.push_back(out);
        static std::vector<QCoro::Task<>> abandonedRunners;
        abandonedRunners.push_back(std::move(runner));
    }
    return *out;
}

// Creates or replaces a file with the given bytes.
inline bool writeFile(const QString& path, const QByteArray& bytes = {})
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QString buildDir()
{
    return qEnvironmentVariable("VANTREL_BUILD_DIR");
}

// Runs this test executable again on a session bus of its own, started by dbus-run-session with the
// suite's bus configuration, so that none of the services of the suite's shared bus are on it.
// Returns only in that second run.
inline void runOnOwnSessionBus(int argc, char* argv[])
{
    static constexpr auto marker = "VANTREL_OWN_SESSION_BUS";
    if (qEnvironmentVariableIsSet(marker)) {
        return;
    }
    qputenv(marker, "1");
    const QByteArray config = "--config-file=" VANTREL_SHIMS_DIR "/../../dbus-session.conf";
    std::vector<char*> args{
        const_cast<char*>("dbus-run-session"), const_cast<char*>(config.constData()), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    std::exit(1);
}
