#pragma once

#include <optional>
#include <string>

namespace vantrel::data
{
    // The core's data files (geo.mmdb, site.dat) are read from where the core itself lies, never
    // from a path the user's configuration names: beside the core (the package puts them beside
    // its root-owned core), else in the data/ directory of the assets tree it was built into
    // (bin/apple/vantrel, data/...). Read as root, a file must be as safe as the core: beside a
    // core that only root can change, only root may be able to change it (the file and every
    // directory up to /); beside a user's own core, it must be root's or that user's.
    // The path to read, or nothing with the reason.
    std::optional<std::string> find(const std::string& name, std::string& problem);

    // Whether the path, every link resolved, and each directory above it belong to root and are
    // writable by nobody else.
    bool rootOwnedChain(const std::string& path);
}
