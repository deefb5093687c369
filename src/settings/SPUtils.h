#pragma once

#include <QCoroTask>
#include <QString>

class Preferences;

// Holds the cached preferences handle through which the interface language is read and written.
class SPUtils final
{
public:
    SPUtils() = delete;

    static QCoro::Task<Preferences*> init();
    // Dropped silently until init() has completed.
    static void saveLocale(const QString& code);
    // "zh" until init() has completed, and whenever nothing is stored.
    static QString getLocale();

    static void resetForTesting();

private:
    static Preferences* s_handle;
};
