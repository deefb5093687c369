#pragma once

#include <QString>

#include <chrono>

// The transient messages shown over the window. A new message replaces the one shown.
class Messenger
{
public:
    virtual ~Messenger() = default;

    // Plain text for the default display time.
    virtual void toast(const QString& text) = 0;
    virtual void success(const QString& text, std::chrono::milliseconds duration) = 0;
    virtual void error(const QString& text) = 0;
    virtual void info(const QString& text) = 0;
    // Shown until dismissed or replaced.
    virtual void busy(const QString& text) = 0;
    virtual void dismiss() = 0;
};
