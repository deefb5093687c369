/*
 * Finds a data file by its place relative to the running executable, and accepts it under a rule
 * chosen by who can change that executable. The find function resolves /proc/self/exe, asks
 * rootOwnedChain once about the core, then tries two candidate places in order. Paths go through
 * realpath before they are judged, so a link counts as its target.
 */
#include "DataFiles.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::data
{
    namespace
    {
        std::optional<std::string> resolved(const std::string& path)
        {
            char buffer[PATH_MAX];
            if (!realpath(path.c_str(), buffer)) {
                return std::nullopt;
            }
            return std::string(buffer);
        }

        std::string directoryOf(const std::string& path)
        {
            const auto slash = path.rfind('/');
            // For "/run" the slash is at 0 and the substring would be empty, so "/" is returned;
            // the loop in rootOwnedChain ends on that value.
            return slash == 0 ? "/" : path.substr(0, slash);
        }
    }

    bool rootOwnedChain(const std::string& path)
    {
        const auto real = resolved(path);
        if (!real) {
            return false;
        }
        for (std::string at = *real;; at = directoryOf(at)) {
            struct stat status{};
            if (lstat(at.c_str(), &status) != 0 || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH))) {
                // Directories count as well as the file, because whoever can write to a directory
                // can replace what lies in it.
                return false;
            }
            if (at == "/") {
                return true;
            }
        }
    }

    std::optional<std::string> find(const std::string& name, std::string& problem)
    {
        const auto core = resolved("/proc/self/exe");
        if (!core) {
            problem = "cannot tell where the core lies";
            return std::nullopt;
        }
        struct stat coreStatus{};
        if (stat(core->c_str(), &coreStatus) != 0) {
            problem = "cannot tell who owns the core";
            return std::nullopt;
        }
        const bool rootsCore = rootOwnedChain(*core);
        const std::string directory = directoryOf(*core);
        for (const std::string& candidate : {directory + "/" + name, directory + "/../../data/" + name}) {
            const auto real = resolved(candidate);
            struct stat status{};
            if (!real || stat(real->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                // A missing or non-regular candidate only moves the search on, whereas one that
                // fails the ownership check below ends it with a reason.
                continue;
            }
            const bool safe = rootsCore ? rootOwnedChain(*real)
                                        : (status.st_uid == 0 || status.st_uid == coreStatus.st_uid)
                    && !(status.st_mode & (S_IWGRP | S_IWOTH));
            if (!safe) {
                problem = *real + " may be changed by others than the core's owner";
                return std::nullopt;
            }
            return real;
        }
        problem = "no " + name + " beside the core";
        return std::nullopt;
    }
}
