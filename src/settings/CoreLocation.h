#pragma once

#include <QString>
#include <QStringList>

// Which core the start and the cleanup run with administrator rights. From a build tree (or with
// VANTREL_ASSETS set) it is the copy in the configuration directory, "./vantrel" there: a file the
// user can change, fit for development only. Installed from the package, it is the core the package
// put under lib/vantrel-desktop, and only once it has been checked that nobody but root can change
// it; the user's copy is never run as root then.
namespace CoreLocation
{
    // The core in the configuration directory, as the platform's command lines name it.
    inline constexpr auto localCore = "./vantrel";

    struct Choice
    {
        // What the command runs: localCore, or the installed core's resolved path. Empty when refused.
        QString program;
        // Why the installed core is refused: one line naming the unsafe path. Empty when it may run.
        QString problem;
    };

    // The core of this client, checked now.
    Choice forThisClient();
    // The same from the installed core's path, empty when the client runs from a build tree.
    Choice choose(const QString& installedCore);

    // Why root must not run this file, or nothing when it may: after every link is resolved, the
    // file is a regular file, and it and each directory above it are root's and writable by nobody
    // else (no group or other write bit, sticky or not). resolved receives the path checked.
    QString unsafePath(const QString& file, QString* resolved = nullptr);

    // A platform command line's words (aliases applied) with the local core replaced by program.
    QStringList withProgram(QStringList words, const QString& program);

    // Whether a process listing shows a core a client started, from the configuration directory or
    // installed: its program ends in "/vantrel" and it reads latest.json.
    bool listsCore(const QString& processes);
}
