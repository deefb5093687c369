#pragma once

#include <QString>

// The desktop's autostart entry (XDG Autostart) that starts the client hidden at login. It lies in
// the user's configuration directory, $XDG_CONFIG_HOME or ~/.config, under autostart/.
namespace Autostart
{
    inline constexpr auto hiddenOption = "--hidden";

    QString entryPath();
    // The program the entry starts: the package's executable for an installed client, else this
    // executable where it lies (a build tree).
    QString program();
    // The entry's text for a program.
    QByteArray entryText(const QString& program);

    // Writes the entry for program(); the reason when it could not, else empty.
    QString enable();
    // Removes the entry and nothing else; the reason when it could not, else empty.
    QString disable();
    bool isEnabled();
}
