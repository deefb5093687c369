/*
 * Reads DNS messages in wire format by offset and builds replies without records. All three public
 * functions begin with readQuestion, which returns the offset past the question. An offset of 0
 * stands for failure throughout, which is unambiguous because names begin after the 12-byte
 * header. From that offset forEachAddress walks the answer records, using skipName to step over
 * each owner name.
 */
#include "DnsMessage.h"

#include "DomainList.h"

#include <cstring>

namespace vantrel::dns
{
    namespace
    {
        constexpr std::size_t header = 12;

        // The caller must have checked that two bytes are there.
        std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

        // Reads the uncompressed name at `at` (a question's); the offset after it, 0 when malformed.
        std::size_t readName(const std::uint8_t* message, std::size_t size, std::size_t at, std::string& name)
        {
            name.clear();
            while (at < size) {
                const std::uint8_t length = message[at];
                if (length == 0) {
                    return at + 1;
                }
                // The limit of 63 also turns away compression pointers, whose top two bits are
                // set. The last test counts the dot about to be added, which keeps the text within
                // 253 characters.
                if (length > 63 || at + 1 + length > size || name.size() + length + 1 > 254) {
                    return 0;
                }
                if (!name.empty()) {
                    name.push_back('.');
                }
                name.append(reinterpret_cast<const char*>(message + at + 1), length);
                at += 1 + length;
            }
            return 0;
        }

        // Past a name that may end in a compression pointer.
        std::size_t skipName(const std::uint8_t* message, std::size_t size, std::size_t at)
        {
            while (at < size) {
                const std::uint8_t length = message[at];
                // A pointer takes two bytes and ends the name. Its target is not followed, so
                // pointers that form a loop cannot trap this function.
                if ((length & 0xc0) == 0xc0) {
                    return at + 2 <= size ? at + 2 : 0;
                }
                if (length == 0) {
                    return at + 1;
                }
                if (length > 63) {
                    return 0;
                }
                // This may step past the end; the loop then stops and 0 is returned.
                at += 1 + length;
            }
            return 0;
        }

        // The question's name and type and the offset past it.
        std::size_t readQuestion(const std::uint8_t* message, std::size_t size, Question& question)
        {
            if (size < header || be16(message + 4) != 1) {
                return 0;
            }
            std::string raw;
            const std::size_t at = readName(message, size, header, raw);
            // Four bytes follow the name, type and class; the class is stepped over unread.
            if (at == 0 || at + 4 > size) {
                return 0;
            }
            // The root name, or one with characters normalize refuses, becomes empty without
            // failing the parse. The question function still returns it, while forEachAddress
            // rejects it.
            question.name = raw.empty() ? std::string() : DomainList::normalize(raw);
            question.type = be16(message + at);
            return at + 4;
        }
    }

    std::optional<Question> question(const std::uint8_t* message, std::size_t size)
    {
        Question q;
        // A query (QR clear) of the standard kind (opcode 0).
        if (size < header || (message[2] & 0xf8) != 0 || readQuestion(message, size, q) == 0) {
            return std::nullopt;
        }
        return q;
    }

    std::size_t emptyAnswer(const std::uint8_t* query, std::size_t size, std::uint8_t rcode, std::uint8_t* out)
    {
        Question q;
        const std::size_t end = readQuestion(query, size, q);
        if (end == 0) {
            return 0;
        }
        // The parse has shown that end is at most size, so the copy fits the room the caller
        // promises.
        std::memcpy(out, query, end);
        // For example, a plain query with recursion desired has 0x01 here and gets 0x81.
        out[2] = std::uint8_t(0x80 | (query[2] & 0x79)); // an answer, with the query's opcode and RD
        out[3] = std::uint8_t(0x80 | (rcode & 0x0f)); // recursion available
        // Only the header and question were copied, so a count left over from the query would
        // announce records that are not there.
        std::memset(out + 6, 0, 6); // no answer, authority or additional records
        return end;
    }

    bool forEachAddress(const std::uint8_t* message, std::size_t size, std::string& name,
        const std::function<void(Ip4, std::uint32_t)>& address)
    {
        Question q;
        std::size_t at = readQuestion(message, size, q);
        if (at == 0 || !(message[2] & 0x80) || (message[3] & 0x0f) != noError || q.name.empty()) {
            return false;
        }
        name = q.name;
        for (std::uint16_t left = be16(message + 6); left > 0; --left) {
            at = skipName(message, size, at);
            if (at == 0 || at + 10 > size) {
                // A message cut short still returns true: the addresses already handed over stand,
                // and the rest are dropped. The 10 bytes are type, class, TTL and data length.
                return true;
            }
            const std::uint16_t type = be16(message + at);
            const std::uint16_t recordClass = be16(message + at + 2);
            const std::uint32_t ttl = std::uint32_t(be16(message + at + 4)) << 16 | be16(message + at + 6);
            const std::uint16_t length = be16(message + at + 8);
            at += 10;
            if (at + length > size) {
                return true;
            }
            if (type == typeA && recordClass == 1 && length == 4) {
                // The first byte becomes the highest, so bytes 1, 2, 3, 4 give 0x01020304.
                address(Ip4(message[at]) << 24 | Ip4(message[at + 1]) << 16 | Ip4(message[at + 2]) << 8 | message[at + 3],
                    ttl);
            }
            // Other records, such as a CNAME, are passed over by their length.
            at += length;
        }
        return true;
    }
}
