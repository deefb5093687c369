/*
 * Builds and reads the bytes of the trojan protocol and touches no socket. The writers append to a
 * string the caller owns, so several pieces can share one buffer. Both requests and UDP frames
 * take their address from appendAddress, which writes IPv4 only, while the parser also steps over
 * IPv6 and domain addresses. parseUdpFrame keeps no state: on incomplete the caller comes back
 * with the same bytes and more, on complete it moves on by consumed.
 */
#include "Trojan.h"

#include <openssl/evp.h>

namespace vantrel::trojan
{
    std::string passwordHash(std::string_view password)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha224(), nullptr);
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 0x0f];
        }
        return hex;
    }

    namespace
    {
        // High byte first whatever the host's order: port 443 goes out as 0x01 0xbb.
        void appendAddress(std::string& out, Ip4 address, std::uint16_t port)
        {
            out += char(ipv4);
            out += char(address >> 24);
            out += char(address >> 16);
            out += char(address >> 8);
            out += char(address);
            out += char(port >> 8);
            out += char(port);
        }
    }

    void appendRequest(std::string& out, std::string_view hash, std::uint8_t command, Ip4 address, std::uint16_t port)
    {
        out.append(hash);
        out += "\r\n";
        out += char(command);
        appendAddress(out, address, port);
        out += "\r\n";
    }

    void appendUdpFrame(
        std::string& out, Ip4 address, std::uint16_t port, const std::uint8_t* payload, std::size_t size)
    {
        appendAddress(out, address, port);
        out += char(size >> 8);
        out += char(size);
        out += "\r\n";
        out.append(reinterpret_cast<const char*>(payload), size);
    }

    FrameResult parseUdpFrame(const std::uint8_t* data, std::size_t size, UdpFrame& frame, std::size_t& consumed)
    {
        if (size < 1) {
            return FrameResult::incomplete;
        }
        std::size_t addressLength = 0;
        std::size_t at = 1;
        switch (data[0]) {
        case ipv4:
            addressLength = 4;
            break;
        case ipv6:
            addressLength = 16;
            break;
        case domain:
            if (size < 2) {
                return FrameResult::incomplete;
            }
            addressLength = data[1];
            at = 2;
            break;
        default:
            return FrameResult::malformed;
        }
        // Port, length and CRLF follow the address: 1 + 4 + 6 = 11 bytes for IPv4, 2 + 11 + 6 = 19
        // for an 11-byte domain.
        const std::size_t header = at + addressLength + 2 + 2 + 2;
        if (size < header) {
            return FrameResult::incomplete;
        }
        const std::uint8_t* p = data + at + addressLength;
        // Checked before the length is used: a stream out of step fails here instead of waiting
        // for a payload of a bogus size.
        if (p[4] != '\r' || p[5] != '\n') {
            return FrameResult::malformed;
        }
        const std::size_t length = std::size_t(p[2]) << 8 | p[3];
        if (size < header + length) {
            return FrameResult::incomplete;
        }
        // The outputs are written only from here on, so incomplete and malformed leave them
        // untouched.
        frame.addressType = data[0];
        frame.address = data[0] == ipv4
            ? std::uint32_t(data[1]) << 24 | std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 8 | data[4]
            : 0;
        frame.port = std::uint16_t(p[0] << 8 | p[1]);
        // Points into the caller's buffer, not a copy: use it before those bytes are moved or
        // overwritten.
        frame.payload = data + header;
        frame.size = length;
        consumed = header + length;
        return FrameResult::complete;
    }
}
