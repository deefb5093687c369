// The proxy core: carries the machine's traffic through a utunN TUN interface to the trojan node
// named in the client's latest.json. The process contract the client relies on: the name vantrel,
// "-c <config>" relative to the working directory, a configuration without a node refused with one
// line on standard error, and a run that lasts until the termination signal and ends by it.
#include "Config.h"
#include "Core.h"
#include "CoreLock.h"
#include "Routes.h"

#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
    int fail(const std::string& line)
    {
        std::fprintf(stderr, "vantrel: %s\n", line.c_str());
        return 1;
    }

    // --cleanup: what a core killed outright left (its block, its routes) removed, on the user's
    // word; a core still stopping is given a moment to end first.
    int cleanUp()
    {
        vantrel::CoreLock lock(std::chrono::seconds(2));
        const int removed = vantrel::Routes::create()->removeAll();
        if (!lock.busy()) {
            lock.removeFile();
        }
        std::printf("vantrel: cleaned up: %d rules, routes and tables removed\n", removed);
        return 0;
    }

    // --release-after MS TOKEN: the block of the run TOKEN, which ended, goes after MS, unless a
    // new core has taken the lock since; then the block is that core's.
    int releaseAfter(const char* milliseconds, const char* token)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(milliseconds)));
        vantrel::CoreLock lock(std::chrono::milliseconds(0));
        // Without a lock file there is no telling: the machine is opened rather than left blocked.
        if (!lock.busy() && (!lock.available() || lock.owner() == token)) {
            vantrel::Routes::create()->removeAll();
            // The last release: no core owns anything here any more.
            lock.removeFile();
        }
        return 0;
    }

    // The release runs on in a process of its own, after this one ends, under a name that neither
    // `killall vantrel` nor a look for the core's command line takes for a core.
    void spawnRelease(const std::string& token)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const int fd : {0, 1, 2}) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Out of the core's session and with no signal blocked: a terminal's or a client's end
        // does not take it along.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
        const std::string delay = std::to_string(vantrel::Core::releaseDelay.count());
        char* const argv[] = {const_cast<char*>("vantrel-release"), const_cast<char*>("--release-after"),
            const_cast<char*>(delay.c_str()), const_cast<char*>(token.c_str()), nullptr};
        char* const envp[] = {nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp) != 0) {
            // Nobody to release it later: open the machine now rather than leave it blocked.
            vantrel::Routes::create()->removeAll();
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }

    // The node's IPv4 address: the one the configuration names, else its host name resolved now,
    // while the machine's resolver still answers directly.
    std::optional<vantrel::Ip4> resolveNode(const vantrel::Config& config, std::string& error)
    {
        if (config.nodeIp) {
            return config.nodeIp;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(config.nodeAddress.c_str(), nullptr, &hints, &found);
        if (status != 0 || !found) {
            error = "the node's address " + config.nodeAddress + " does not resolve: " + gai_strerror(status);
            return std::nullopt;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        const vantrel::Ip4 ip = ntohl(address->sin_addr.s_addr);
        freeaddrinfo(found);
        return ip;
    }
}

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--cleanup") == 0) {
        return cleanUp();
    }
    if (argc == 4 && std::strcmp(argv[1], "--release-after") == 0) {
        return releaseAfter(argv[2], argv[3]);
    }
    const char* path = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            path = argv[i + 1];
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: vantrel -c <config.json> | vantrel --cleanup\n");
        return 2;
    }

    // Held until the loop listens for them, so that a core stopped while setting up still
    // removes what it made.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    // A peer that goes away mid-write is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // Each carried connection takes two descriptors; the usual soft limit of 1024 would cap a
    // browser's worth of connections.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    vantrel::Config config;
    try {
        config = vantrel::loadConfig(path);
    } catch (const vantrel::ConfigError& error) {
        return fail(error.what());
    }
    std::string problem;
    const auto nodeIp = resolveNode(config, problem);
    if (!nodeIp) {
        return fail(problem);
    }
    // A tunnel on a network the machine is on would take that network's traffic, the route to the
    // gateway included: the machine would be offline while the core said it ran.
    if (const auto overlap = vantrel::Routes::create()->attachedOverlap(config.tunAddress, config.tunPrefix)) {
        return fail("the tun address " + vantrel::formatIp4(config.tunAddress) + "/" + std::to_string(config.tunPrefix)
            + " overlaps the attached network " + *overlap + ": choose another in the tun inbound");
    }

    int signal = 0;
    int exitCode = 0;
    bool leavesBlock = false;
    std::string token;
    {
        // Held for the whole run: a release of an earlier run leaves this run's block alone.
        vantrel::CoreLock lock(std::chrono::seconds(2));
        token = lock.claim();
        asio::io_context io;
        vantrel::Core core(io, config, *nodeIp);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        core.start();
        io.run();
        signal = core.signal();
        exitCode = core.exitCode();
        leavesBlock = core.leavesBlock();
        sigprocmask(SIG_BLOCK, &stops, nullptr);
    }
    if (leavesBlock) {
        spawnRelease(token);
    }
    if (signal) {
        // Ends by the signal it was sent, as any process stopped that way does.
        std::signal(signal, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        std::raise(signal);
    }
    return exitCode;
}
