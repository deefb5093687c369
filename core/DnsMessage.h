#pragma once

#include "Config.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::dns
{
    constexpr std::uint16_t typeA = 1;
    constexpr std::uint16_t typeAAAA = 28;
    constexpr std::uint8_t noError = 0;
    constexpr std::uint8_t nameError = 3;

    struct Question
    {
        std::string name; // as rules match it: lower case, no trailing dot
        std::uint16_t type = 0;
    };

    // The one question of a standard query; nothing for an answer, another opcode, or a message
    // that does not hold together.
    std::optional<Question> question(const std::uint8_t* message, std::size_t size);

    // The answer to a query made here, without records: the query's ID, question and recursion
    // flag, with `rcode`. Writes into out (room for `size` bytes) and returns its length, 0 when
    // the query has no single question.
    std::size_t emptyAnswer(const std::uint8_t* query, std::size_t size, std::uint8_t rcode, std::uint8_t* out);

    // Each IPv4 address of a successful answer, with its record's TTL in seconds; the answer's
    // question names them all (the end of any CNAME chain is reached for that name). False when
    // it is no answer with a question.
    bool forEachAddress(const std::uint8_t* message, std::size_t size, std::string& name,
        const std::function<void(Ip4, std::uint32_t)>& address);
}
