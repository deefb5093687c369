#pragma once

#include <string>
#include <system_error>

// The core's one error type is std::error_code. Where errno has a word for a failure, the system
// category says it; these categories say the rest. The one line a user reads is made from the code
// at the edge, with what only the edge knows (the node's name, the time limit).
namespace vantrel
{
    enum class CoreError
    {
        nodeTimedOut = 1, // no answer to the connection within the time limit
        handshakeTimedOut,
        handshakeClosed, // the node closed the connection during the handshake
        handshakeCutOff, // the core closed it first
        outOfMemory,
        firewallRefused, // nftables did not take the block's table
    };

    const std::error_category& coreCategory();
    // X509_V_ERR_* from the verification of the node's certificate.
    const std::error_category& certificateCategory();
    // An error code from OpenSSL's error queue during the handshake.
    const std::error_category& tlsCategory();
    // errno while the handshake ran: a failed handshake, not an unreachable node.
    const std::error_category& handshakeSystemCategory();

    inline std::error_code make_error_code(CoreError error)
    {
        return {int(error), coreCategory()};
    }
}

template <> struct std::is_error_code_enum<vantrel::CoreError> : std::true_type
{
};
