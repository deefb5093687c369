#include "app/InitBeforeLaunch.h"

#include "proxy/PlatformCommands.h"
#include "proxy/ShellRunner.h"
#include "settings/AtomicFile.h"
#include "settings/ConfigDir.h"
#include "settings/Console.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Resources.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>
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

    void yieldPriority()
    {
#if defined(Q_OS_LINUX)
        const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
        ::setpriority(PRIO_PROCESS, thread, 19);
        constexpr int whoProcess = 1;
        constexpr int bestEffortLowest = (2 << 13) | 7;
        ::syscall(SYS_ioprio_set, whoProcess, thread, bestEffortLowest);
#else
        QThread::currentThread()->setPriority(QThread::LowestPriority);
#endif
    }

    // Runs on a worker: streams the resource into a new file that is renamed over the target once it
    // is complete on disk, so a running core, a crash or a full disk never leaves a missing or
    // half-written file, and a link standing at the target is replaced instead of written through.
    QString copyInto(const std::shared_ptr<QFile>& source, const QString& target)
    {
        yieldPriority();
        // The node database carries passwords; nothing here is for other users' eyes.
        AtomicFile out(target, 0600);
        if (!out.open()) {
            return out.errorString();
        }

        // The kernel copies without passing the bytes through this process where it can.
        constexpr size_t kernelChunk = 8 * 1024 * 1024;
        for (;;) {
            const ssize_t copied = ::copy_file_range(source->handle(), nullptr, out.handle(), nullptr, kernelChunk, 0);
            if (copied > 0) {
                continue;
            }
            if (copied == 0) {
                return out.commit() ? QString() : out.errorString();
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                break; // not between these files: copy through a buffer, from where the kernel stopped
            }
            out.failWithErrno();
            return out.errorString();
        }
        // The position moved under Qt's buffer; tell the source where it is.
        source->seek(::lseek(source->handle(), 0, SEEK_CUR));

        constexpr qint64 chunk = 256 * 1024;
        QByteArray buffer(chunk, Qt::Uninitialized);
        for (;;) {
            const qint64 read = source->read(buffer.data(), chunk);
            if (read < 0) {
                out.cancel();
                return QStringLiteral("cannot read %1: %2").arg(source->fileName(), source->errorString());
            }
            if (read == 0) {
                break;
            }
            if (!out.write(buffer.constData(), read)) {
                return out.errorString();
            }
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

QCoro::Task<> InitBeforeLaunch::platformInit()
{
    // The window comes up while the files are copied.
    return macosLinuxInit();
}

QCoro::Task<> InitBeforeLaunch::macosLinuxInit()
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

        for (const Source& source : sources) {
            const QString target = *dir + QLatin1Char('/') + source.fileName;
            const QString error = co_await QtConcurrent::run(&copyPool(), copyInto, source.file, target);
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
