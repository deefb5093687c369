#pragma once

#include <QString>

// Where the application's resources are read from, in this order:
// - the directory named by VANTREL_ASSETS, when set;
// - assets/ beside the executable, when there is one (the build tree);
// - installed under a prefix, from the executable's bin/: the core, which depends on the
//   architecture, under lib/vantrel-desktop, the rest under share/vantrel-desktop (in a macOS
//   bundle, all of it in Contents/Resources/assets).
namespace Resources
{
    // The file for a resource named as the client names it, e.g. "assets/data/site.dat".
    QString path(const QString& resource);

    // Whether the resources are the installed ones: no VANTREL_ASSETS and no assets/ beside the
    // executable.
    bool installed();

    // The same choice made from given facts: the VANTREL_ASSETS value (empty when unset), the
    // executable's directory and whether an assets/ directory lies beside it.
    QString locate(const QString& resource, const QString& assetsOverride, const QString& executableDir,
        bool assetsBesideExecutable);
}
