#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

class FileCopier;

// Puts the proxy core and its data files into the configuration directory at every launch.
class InitBeforeLaunch final
{
public:
    // The copier moves the bytes on the worker; it is shared with the copies still running.
    explicit InitBeforeLaunch(std::shared_ptr<const FileCopier> copier);

    // The resources installed, in the order they are read and written, with their file names.
    static const QStringList resources;

    // Starts the installer and returns at once; nobody needs to wait for the task it gives.
    QCoro::Task<> platformInit();

    // Completes once the permission command has ended, or as soon as a step has failed; a failure
    // is printed and nothing is shown to the user.
    QCoro::Task<> macosLinuxInit();

private:
    static QCoro::Task<> install(std::shared_ptr<const FileCopier> copier);

    std::shared_ptr<const FileCopier> m_copier;
};
