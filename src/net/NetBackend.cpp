#include "net/NetBackend.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace
{
    struct Loaded
    {
        NetBackend* backend = nullptr;
        QString error;
    };

    // Beside the executable in the build tree; under lib/vantrel-desktop once installed. Only
    // there: the module runs in the client's process, so it is never looked for on a path that
    // the environment could name.
    Loaded load()
    {
        const QString dir = QCoreApplication::applicationDirPath();
        const QString candidates[] = {
            dir + QStringLiteral("/vantrel-net.so"),
            dir + QStringLiteral("/../lib/vantrel-desktop/vantrel-net.so"),
        };
        for (const QString& path : candidates) {
            if (!QFileInfo(path).isFile()) {
                continue;
            }
            // Never closed: coroutine frames and objects it made outlive any caller.
            void* module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
            if (!module) {
                return {nullptr, QString::fromLocal8Bit(dlerror())};
            }
            const auto entry = reinterpret_cast<VantrelNetBackendEntry>(dlsym(module, vantrelNetBackendEntry));
            if (!entry) {
                return {nullptr, path + QStringLiteral(": no entry point")};
            }
            return {entry(), {}};
        }
        return {nullptr, QStringLiteral("the network module vantrel-net.so is not installed")};
    }

    const Loaded& loaded()
    {
        static const Loaded once = load();
        return once;
    }
}

NetBackend* NetBackend::get()
{
    return loaded().backend;
}

QString NetBackend::loadError()
{
    return loaded().error;
}
