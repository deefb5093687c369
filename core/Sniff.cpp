/*
 * Looks for a host name in the bytes a connection starts with, and only reads them. The first byte
 * picks one of two parsers, one for a TLS ClientHello and one for an HTTP/1 request head, and both
 * pass what they find through DomainList::normalize, treating an empty result as no name. Nothing
 * is remembered between calls: after needMore the caller passes the whole start again with more
 * bytes added, and parsing begins anew.
 */
#include "Sniff.h"

#include "DomainList.h"

#include <algorithm>
#include <string_view>

namespace vantrel::sniff
{
    namespace
    {
        // Big-endian, as TLS writes its lengths: 0x01 0x2C gives 300. Neither helper checks
        // bounds, so the caller must first know that the bytes are there.
        std::size_t be16(const std::uint8_t* p) { return std::size_t(p[0]) << 8 | p[1]; }
        std::size_t be24(const std::uint8_t* p) { return std::size_t(p[0]) << 16 | std::size_t(p[1]) << 8 | p[2]; }

        // A ClientHello in the first record: record header, handshake header, version, random,
        // session id, cipher suites, compression methods, then the extensions, among them
        // server_name (type 0) with its one host_name entry.
        Result tls(const std::uint8_t* data, std::size_t size, std::string& name)
        {
            if (size < 1 || data[0] != 0x16) {
                return Result::none;
            }
            if (size < 6) {
                return Result::needMore;
            }
            if (data[1] != 0x03 || data[5] != 0x01) {
                return Result::none;
            }
            const std::size_t record = be16(data + 3);
            if (size < 5 + record) {
                // Waiting helps only if the whole record can fit in the limit, so a record of up
                // to 8187 bytes is waited for and a longer one is given up at once.
                return 5 + record <= limit ? Result::needMore : Result::none;
            }
            const std::uint8_t* p = data + 5;
            const std::uint8_t* end = p + record;
            if (end - p < 4) {
                return Result::none;
            }
            // A hello that continues in a later record is cut to what this one holds.
            end = std::min(end, p + 4 + be24(p + 1));
            // This may step past the end of a short hello; nothing is read through p until the
            // check below has compared it with end.
            p += 4 + 2 + 32; // handshake header, client version, random
            // Steps over one field with a length prefix of one or two bytes, moving p only if the
            // whole field lies before end. A session id of 32 bytes moves it by 33.
            const auto skip = [&p, end](std::size_t lengthBytes) {
                if (end - p < std::ptrdiff_t(lengthBytes)) {
                    return false;
                }
                const std::size_t n = lengthBytes == 1 ? *p : be16(p);
                if (std::size_t(end - p) < lengthBytes + n) {
                    return false;
                }
                p += lengthBytes + n;
                return true;
            };
            if (p > end || !skip(1) || !skip(2) || !skip(1) || end - p < 2) {
                return Result::none;
            }
            const std::uint8_t* extensionsEnd = std::min(end, p + 2 + be16(p));
            p += 2;
            while (extensionsEnd - p >= 4) {
                const std::size_t type = be16(p);
                const std::size_t length = be16(p + 2);
                p += 4;
                if (std::size_t(extensionsEnd - p) < length) {
                    return Result::none;
                }
                // Five bytes come before the name: list length (2), entry type (1) and name length
                // (2). For "example.com" length is 16 and nameLength 11, which just fits.
                if (type == 0 && length >= 5 && p[2] == 0) {
                    const std::size_t nameLength = be16(p + 3);
                    if (5 + nameLength > length) {
                        return Result::none;
                    }
                    name = DomainList::normalize(std::string_view(reinterpret_cast<const char*>(p + 5), nameLength));
                    return name.empty() ? Result::none : Result::found;
                }
                p += length;
            }
            return Result::none;
        }

        // Compares only as many bytes as both have, so a method cut short, such as "PO", still
        // counts and more is read, while "GETX" does not.
        bool startsWithMethod(std::string_view text)
        {
            static constexpr std::string_view methods[]
                = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
            for (const std::string_view method : methods) {
                const std::size_t n = std::min(text.size(), method.size());
                if (text.substr(0, n) == method.substr(0, n)) {
                    return true;
                }
            }
            return false;
        }

        bool equalsIgnoringCase(std::string_view a, std::string_view b)
        {
            return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == (y >= 'A' && y <= 'Z' ? char(y - 'A' + 'a') : y);
            });
        }

        // Only lines whose CRLF has arrived are looked at, so a Host value cut off midway is never
        // taken for the full name.
        Result http(const std::uint8_t* data, std::size_t size, std::string& name)
        {
            const std::string_view text(reinterpret_cast<const char*>(data), size);
            if (!startsWithMethod(text)) {
                return Result::none;
            }
            std::size_t at = text.find("\r\n");
            while (at != std::string_view::npos) {
                const std::size_t start = at + 2;
                const std::size_t end = text.find("\r\n", start);
                if (end == std::string_view::npos) {
                    break;
                }
                if (end == start) {
                    return Result::none; // the end of the head, and no Host
                }
                const std::string_view line = text.substr(start, end - start);
                const auto colon = line.find(':');
                if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), "host")) {
                    std::string_view value = line.substr(colon + 1);
                    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                        value.remove_prefix(1);
                    }
                    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                        value.remove_suffix(1);
                    }
                    if (!value.empty() && value.front() == '[') {
                        return Result::none; // an IPv6 literal names no host
                    }
                    // Drops a port: "example.com:8080" becomes "example.com". Without a colon find
                    // gives npos and the value stays whole.
                    value = value.substr(0, value.find(':'));
                    name = DomainList::normalize(value);
                    return name.empty() ? Result::none : Result::found;
                }
                at = end;
            }
            // The head is still incomplete here; at the limit no more bytes will be kept, so the
            // search ends.
            return size < limit ? Result::needMore : Result::none;
        }
    }

    Result name(const std::uint8_t* data, std::size_t size, std::string& name)
    {
        if (size == 0) {
            return Result::needMore;
        }
        // 0x16 is the TLS handshake record type, a control character that no HTTP method starts
        // with.
        if (data[0] == 0x16) {
            return tls(data, size, name);
        }
        return http(data, size, name);
    }
}
