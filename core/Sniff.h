#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::sniff
{
    enum class Result
    {
        found, // the name is in `name`
        needMore, // the start of a ClientHello or a request head: more bytes may tell
        none // neither, or one without a name: nothing more to learn
    };

    // The name a connection's first bytes carry: the server name of a TLS ClientHello, or the
    // Host of an HTTP/1 request. Used to choose a route only; the connection still goes to the
    // address the application chose.
    Result name(const std::uint8_t* data, std::size_t size, std::string& name);

    // How much of a connection's start is kept to look for it: a ClientHello with a large key share
    // fits, and so does a request head with its cookies.
    constexpr std::size_t limit = 8192;
}
