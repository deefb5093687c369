#pragma once

#include "Config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The trojan request and its UDP framing:
//   hex(SHA-224(password)) CRLF  CMD ATYP DST.ADDR DST.PORT CRLF  payload
//   UDP payload: ATYP DST.ADDR DST.PORT LENGTH(2) CRLF data, repeated
namespace vantrel::trojan
{
    constexpr std::uint8_t connect = 0x01;
    constexpr std::uint8_t udpAssociate = 0x03;
    constexpr std::uint8_t ipv4 = 0x01;
    constexpr std::uint8_t domain = 0x03;
    constexpr std::uint8_t ipv6 = 0x04;

    // The 56 lowercase hex digits the server compares with its own.
    std::string passwordHash(std::string_view password);

    void appendRequest(std::string& out, std::string_view hash, std::uint8_t command, Ip4 address, std::uint16_t port);
    void appendUdpFrame(
        std::string& out, Ip4 address, std::uint16_t port, const std::uint8_t* payload, std::size_t size);

    struct UdpFrame
    {
        std::uint8_t addressType = 0;
        Ip4 address = 0; // only for ipv4 frames
        std::uint16_t port = 0;
        const std::uint8_t* payload = nullptr;
        std::size_t size = 0;
    };

    enum class FrameResult
    {
        complete,
        incomplete, // wait for more bytes
        malformed // the stream cannot be read on
    };

    // Reads one frame from the front of a stream; on complete, consumed is its length.
    FrameResult parseUdpFrame(const std::uint8_t* data, std::size_t size, UdpFrame& frame, std::size_t& consumed);
}
