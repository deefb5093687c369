#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

// Puts the proxy core and its data files into the configuration directory at every launch.
class InitBeforeLaunch final
{
public:
    // The resources installed, in the order they are read and written, with their file names.
    static const QStringList resources;

    // Starts the installer and returns at once; nobody needs to wait for the task it gives.
    QCoro::Task<> platformInit();

    // Completes once the permission command has ended, or as soon as a step has failed; a failure
    // is printed and nothing is shown to the user.
    QCoro::Task<> macosLinuxInit();
};
