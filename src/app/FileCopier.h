#pragma once

#include <QString>

class AtomicFile;
class QFile;

// Copies the installer's resources on its worker thread. The platforms differ in how the bytes
// move and how the thread steps back; the result is the same file.
class FileCopier
{
public:
    virtual ~FileCopier() = default;

    // Puts the calling thread at the lowest CPU (and, where the platform has it, I/O) priority.
    virtual void yieldPriority() const;
    // Copies the rest of the source into the open file without committing it: an empty text, else
    // the failure (the file is then cancelled or holds the failure).
    virtual QString copy(QFile& source, AtomicFile& out) const;
};

// Linux: the kernel copies between the two files without passing the bytes through this process,
// and the I/O priority steps back too.
class KernelFileCopier final : public FileCopier
{
public:
    void yieldPriority() const override;
    QString copy(QFile& source, AtomicFile& out) const override;
};

#if defined(Q_OS_LINUX)
using PlatformFileCopier = KernelFileCopier;
#else
using PlatformFileCopier = FileCopier;
#endif
