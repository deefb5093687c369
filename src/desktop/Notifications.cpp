#include "desktop/Notifications.h"

namespace
{
    QString& name()
    {
        static QString value;
        return value;
    }
}

namespace Notifications
{
    void setup(const QString& appName)
    {
        name() = appName;
    }

    QString appName()
    {
        return name();
    }
}
