#pragma once

#include <QString>

namespace Console
{
    // A diagnostic line on standard output, written and flushed at once.
    void print(const QString& line);
}
