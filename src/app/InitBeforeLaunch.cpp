#include "app/InitBeforeLaunch.h"

#include "app/FileCopier.h"
#include "base/Console.h"
#include "desktop/FirstFrame.h"
#include "proxy/PlatformCommands.h"
#include "proxy/ShellRunner.h"
#include "settings/AtomicFile.h"
#include "settings/ConfigDir.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Resources.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
    struct Source
    {
        QString fileName;
        std::shared_ptr<QFile> file;
    };

    // Copies run on a thread of their own at the lowest CPU and I/O priority, so that a large core
    // does not slow the window's first frames on a small machine.
    QThreadPool& copyPool()
    {
        static QPointer<QThreadPool> pool;
        if (!pool) {
            pool = new QThreadPool(QCoreApplication::instance());
            pool->setMaxThreadCount(1);
        }
        return *pool;
    }

    // Runs on a worker: streams the resource into a new file that is renamed over the target once it
    // is complete on disk, so a running core, a crash or a full disk never leaves a missing or
    // half-written file, and a link standing at the target is replaced instead of written through.
    QString copyInto(
        const std::shared_ptr<const FileCopier>& copier, const std::shared_ptr<QFile>& source, const QString& target)
    {
        copier->yieldPriority();
        // The node database carries passwords; nothing here is for other users' eyes. The core is
        // executable before it takes its name: a start right after launch (connect on start, a
        // quick switch) must not find it between the copy and the chmod that follows.
        const bool isCore = QFileInfo(target).fileName() == QStringLiteral("vantrel");
        AtomicFile out(target, isCore ? 0700 : 0600);
        if (!out.open()) {
            return out.errorString();
        }
        const QString error = copier->copy(*source, out);
        if (!error.isEmpty()) {
            return error;
        }
        return out.commit() ? QString() : out.errorString();
    }

    QCoro::Task<> makeExecutable(QString corePath)
    {
        try {
            const ShellRunner runner;
            QStringList command;
            command << QString::fromLatin1(platformCommands.chmodProgram)
                    << QString::fromLatin1(platformCommands.chmodMode)
                    // Absolute, so that no HOME (a relative one starting with "-") reads as an option.
                    << QFileInfo(corePath).absoluteFilePath();
            const ProcessResult result = co_await runner.runCommand(std::move(command));
            Console::print(result.outText());
            Console::print(QString::number(result.exitCode));
            Console::print(result.errText());
        } catch (const std::exception& e) {
            Console::print(QString::fromUtf8(e.what()));
        }
    }
}

const QStringList InitBeforeLaunch::resources = {
    QStringLiteral("assets/bin/apple/vantrel"),
    QStringLiteral("assets/data/geo.mmdb"),
    QStringLiteral("assets/data/site.dat"),
    QStringLiteral("assets/data/vantrel.db"),
};

InitBeforeLaunch::InitBeforeLaunch(std::shared_ptr<const FileCopier> copier)
    : m_copier(std::move(copier))
{
}

QCoro::Task<> InitBeforeLaunch::platformInit()
{
    // The window comes up while the files are copied.
    return macosLinuxInit();
}

QCoro::Task<> InitBeforeLaunch::macosLinuxInit()
{
    // The copier goes into the task's own frame: this object is often a temporary.
    return install(m_copier);
}

QCoro::Task<> InitBeforeLaunch::install(std::shared_ptr<const FileCopier> copier)
{
    try {
        // Every resource is opened before anything is written, so a missing one changes nothing.
        std::vector<Source> sources;
        for (const QString& resource : resources) {
            auto file = std::make_shared<QFile>(Resources::path(resource));
            if (!QFileInfo(file->fileName()).isFile() || !file->open(QIODevice::ReadOnly)) {
                throw std::runtime_error(
                    QStringLiteral("cannot load resource %1 (%2)").arg(resource, file->fileName()).toStdString());
            }
            sources.push_back({QFileInfo(resource).fileName(), std::move(file)});
        }

        const std::optional<QString> dir = ConfigDir::fromHome();
        if (!dir) {
            throw std::runtime_error("HOME is not set: the configuration directory has no place");
        }
        ConfigDir::ensure(*dir);
        // What a run killed in the middle of a copy or a write left behind.
        QStringList written{QStringLiteral("latest.json")};
        for (const Source& source : sources) {
            written.append(source.fileName);
        }
        AtomicFile::removeLeftovers(*dir, written);

        Preferences* preferences = co_await Preferences::obtain();
        preferences->setString(PrefKeys::configDir, *dir);

        // The copies wait for the window's first frame, which a large core would otherwise delay.
        if (FirstFrame::held()) {
            co_await qCoro(&FirstFrame::instance(), &FirstFrame::released);
        }
        for (const Source& source : sources) {
            const QString target = *dir + QLatin1Char('/') + source.fileName;
            const QString error = co_await QtConcurrent::run(&copyPool(), copyInto, copier, source.file, target);
            if (!error.isEmpty()) {
                throw std::runtime_error(error.toStdString());
            }
        }

        // Awaited, so that nothing of the installer outlives its task.
        co_await makeExecutable(*dir + QStringLiteral("/vantrel"));
    } catch (const std::exception& e) {
        Console::print(QString::fromUtf8(e.what()));
    }
}
