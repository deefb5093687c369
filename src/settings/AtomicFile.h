#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Replaces one file as a whole: the bytes go into a new file beside it that is renamed over the
// target only once every write, the flush to disk and the close have succeeded. A failure at any
// step leaves the previous file untouched and names the file and the system's reason. A symbolic
// link standing at the target is replaced, never written through.
class AtomicFile final
{
public:
    explicit AtomicFile(QString path, mode_t mode = 0600);
    ~AtomicFile();

    bool open();
    // The descriptor of the new file, for writers that copy with the kernel.
    int handle() const { return m_fd; }
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    bool commit();
    // Gives up: the new file is removed, the target stays as it was.
    void cancel();

    // "cannot write <path>: <reason>" after a failed step.
    QString errorString() const { return m_error; }
    // Records a failure found by a caller writing through handle(); errno names the reason.
    bool failWithErrno();

    // One call for a whole file; an empty text when it was written, else the failure.
    static QString replace(const QString& path, const QByteArray& bytes, mode_t mode = 0600);

    // Removes the new files that a process killed while writing one of these targets left in the
    // directory: only regular files of this user named exactly as this class names them. Returns
    // how many went.
    static int removeLeftovers(const QString& directory, const QStringList& targetNames);

private:
    Q_DISABLE_COPY_MOVE(AtomicFile)

    QString m_path;
    QByteArray m_temporary;
    mode_t m_mode;
    int m_fd = -1;
    QString m_error;
};
