#include "app/FileCopier.h"
#include "settings/AtomicFile.h"

#include <QFile>

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void KernelFileCopier::yieldPriority() const
{
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, thread, 19);
    constexpr int whoProcess = 1;
    constexpr int bestEffortLowest = (2 << 13) | 7;
    ::syscall(SYS_ioprio_set, whoProcess, thread, bestEffortLowest);
}

QString KernelFileCopier::copy(QFile& source, AtomicFile& out) const
{
    constexpr size_t kernelChunk = 8 * 1024 * 1024;
    for (;;) {
        const ssize_t copied = ::copy_file_range(source.handle(), nullptr, out.handle(), nullptr, kernelChunk, 0);
        if (copied > 0) {
            continue;
        }
        if (copied == 0) {
            return QString();
        }
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            break; // not between these files: copy through a buffer, from where the kernel stopped
        }
        out.failWithErrno();
        return out.errorString();
    }
    // The position moved under Qt's buffer; tell the source where it is.
    source.seek(::lseek(source.handle(), 0, SEEK_CUR));
    return FileCopier::copy(source, out);
}
