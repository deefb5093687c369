#pragma once

#include <QString>

// Where the application's resources are read from: VANTREL_ASSETS when set, else assets/ beside the
// executable (in a macOS bundle, Contents/Resources/assets).
namespace Resources
{
    QString root();

    // The file for a resource named as the client names it, e.g. "assets/data/site.dat".
    QString path(const QString& resource);
}
