#pragma once

#include <QString>

#include <optional>

namespace ConfigDir
{
    inline constexpr auto dirName = "/.vantrelConfig";

    // HOME followed by "/.vantrelConfig", concatenated as is; nothing when HOME is unset or empty,
    // so that nothing is ever written outside a home.
    std::optional<QString> fromHome();

    // Creates the directory with any missing parents, or takes the one there (a link is followed),
    // and leaves it owned by the user and closed to everyone else. Throws std::runtime_error when it
    // cannot be created, is owned by another user, or stays open to others; nothing may then be
    // installed in it or run from it.
    void ensure(const QString& path);
}
