#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The options that print and end the process instead of starting the client (--help, --version).
// They are answered before the single-instance check, so they never bring up a running client.
namespace CommandLine
{
    // What the arguments (the program first) ask to print, if anything. Every other argument is
    // left to QApplication, which takes Qt's own options such as -platform and -reverse.
    std::optional<QString> answer(const QStringList& arguments);

    // Whether the arguments ask for a start with the window hidden (the autostart entry's --hidden).
    bool startsHidden(const QStringList& arguments);

    // answer() for main's arguments: prints it and gives the exit code, or nothing when the client
    // is to start.
    std::optional<int> handle(int argc, char** argv);
}
