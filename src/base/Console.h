#pragma once

#include <QString>

namespace Console
{
    // A diagnostic line on standard output, written and flushed at once.
    void print(const QString& line);

    // Tests read what was printed; every line still goes to standard output as well.
    using Listener = void (*)(const QString& line);
    void setListenerForTesting(Listener listener);
}
