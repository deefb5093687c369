#pragma once

#include <QString>

// The desktop notification facility; set up once at start-up with the application name.
namespace Notifications
{
    void setup(const QString& appName);
    QString appName();
}
