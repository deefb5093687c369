// The proxy core: carries the machine's traffic through a utunN TUN interface to the trojan node
// named in the client's latest.json. The process contract the client relies on: the name vantrel,
// "-c <config>" relative to the working directory, a configuration without a node refused with one
// line on standard error, and a run that lasts until the termination signal and ends by it.
#include "Config.h"
#include "Core.h"

#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/resource.h>

namespace
{
    int fail(const std::string& line)
    {
        std::fprintf(stderr, "vantrel: %s\n", line.c_str());
        return 1;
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
    const char* path = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            path = argv[i + 1];
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: vantrel -c <config.json>\n");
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

    int signal = 0;
    int exitCode = 0;
    {
        asio::io_context io;
        vantrel::Core core(io, config, *nodeIp);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        core.start();
        io.run();
        signal = core.signal();
        exitCode = core.exitCode();
        sigprocmask(SIG_BLOCK, &stops, nullptr);
    }
    if (signal) {
        // Ends by the signal it was sent, as any process stopped that way does.
        std::signal(signal, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        std::raise(signal);
    }
    return exitCode;
}
