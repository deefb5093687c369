/*
 * Moves the bytes through a 256 KiB buffer, from the source's current position on, which lets
 * KernelFileCopier::copy hand over a half-copied file.
 */
#include "app/FileCopier.h"

#include "settings/AtomicFile.h"

#include <QFile>
#include <QThread>

void FileCopier::yieldPriority() const
{
    QThread::currentThread()->setPriority(QThread::LowestPriority);
}

QString FileCopier::copy(QFile& source, AtomicFile& out) const
{
    constexpr qint64 chunk = 256 * 1024;
    QByteArray buffer(chunk, Qt::Uninitialized);
    for (;;) {
        const qint64 read = source.read(buffer.data(), chunk);
        if (read < 0) {
            out.cancel();
            return QStringLiteral("cannot read %1: %2").arg(source.fileName(), source.errorString());
        }
        if (read == 0) {
            // Only 0 ends the loop, not a short read: 600 KiB takes reads of 256, 256, 88 and 0.
            return QString();
        }
        if (!out.write(buffer.constData(), read)) {
            return out.errorString();
        }
    }
}
