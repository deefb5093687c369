/*
 * Gives four error categories the text behind their integer codes. CoreCategory holds its messages
 * in a switch, while FunctionCategory forwards the code to a function it was built with, which
 * asks OpenSSL or the C library for the words. Each accessor hands out a single static object,
 * because std::error_code keeps a pointer to its category and two codes are equal only if their
 * categories are the same object.
 */
#include "Errors.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace vantrel
{
    namespace
    {
        class CoreCategory final : public std::error_category
        {
        public:
            const char* name() const noexcept override { return "vantrel"; }
            std::string message(int value) const override
            {
                // There is no default case, so a compiler that checks enum switches can report an
                // enumerator added without a text. Values outside the enum, 0 included, drop
                // through to the last return.
                switch (CoreError(value)) {
                case CoreError::nodeTimedOut:
                    return "no answer within the time limit";
                case CoreError::handshakeTimedOut:
                    return "the TLS handshake timed out";
                case CoreError::handshakeClosed:
                    return "the node closed the connection";
                case CoreError::handshakeCutOff:
                    return "the connection was closed";
                case CoreError::outOfMemory:
                    return "out of memory";
                case CoreError::firewallRefused:
                    return "nftables refused the table";
                }
                return "unknown error";
            }
        };

        // A category whose text comes from a library's own function for the code.
        class FunctionCategory final : public std::error_category
        {
        public:
            // Only the pointers are kept, so the name must live as long as the category; the
            // accessors below pass string literals.
            FunctionCategory(const char* name, std::string (*message)(int))
                : m_name(name)
                , m_message(message)
            {
            }
            const char* name() const noexcept override { return m_name; }
            std::string message(int value) const override { return m_message(value); }

        private:
            const char* m_name;
            std::string (*m_message)(int);
        };

        std::string certificateText(int value)
        {
            return X509_verify_cert_error_string(value);
        }

        std::string tlsText(int value)
        {
            char text[256];
            // The cast through unsigned int stops sign extension where long has 64 bits: a code
            // 0x80000002 is negative as an int and would otherwise arrive as 0xffffffff80000002.
            // The text is cut to fit the buffer and is terminated either way.
            ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(value)), text, sizeof text);
            return text;
        }

        std::string systemText(int value)
        {
            return std::strerror(value);
        }
    }

    const std::error_category& coreCategory()
    {
        static const CoreCategory category;
        return category;
    }

    const std::error_category& certificateCategory()
    {
        static const FunctionCategory category("certificate", certificateText);
        return category;
    }

    const std::error_category& tlsCategory()
    {
        static const FunctionCategory category("tls", tlsText);
        return category;
    }

    const std::error_category& handshakeSystemCategory()
    {
        static const FunctionCategory category("tls-system", systemText);
        return category;
    }
}
