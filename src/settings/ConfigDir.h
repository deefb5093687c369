#pragma once

#include <QString>

#include <optional>

namespace ConfigDir
{
    inline constexpr auto dirName = "/.vantrelConfig";

    // HOME followed by "/.vantrelConfig", concatenated as is; nothing when HOME is unset or empty,
    // so that nothing is ever written outside a home.
    std::optional<QString> fromHome();

    // Creates the directory with any missing parents; the directory itself readable by the user alone.
    // Throws std::runtime_error when it cannot be created.
    void ensure(const QString& path);
}
