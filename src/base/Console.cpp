/*
 * Prints lines to stdout as UTF-8, first handing each to the single listener if one is set.
 */
#include "base/Console.h"

#include <cstdio>

namespace Console
{
    namespace
    {
        Listener g_listener = nullptr;
    }

    void setListenerForTesting(Listener listener)
    {
        g_listener = listener;
    }

    void print(const QString& line)
    {
        if (g_listener) {
            g_listener(line);
        }
        const QByteArray bytes = line.toUtf8();
        // Written by byte count, so a null character inside the line does not cut it short.
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}
