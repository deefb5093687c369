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
                case CoreError::passwordRefused:
                    return "the node refused the password";
                case CoreError::passwordOrResolver:
                    return "the node refused the password, or cannot reach the DNS server";
                }
                return "unknown error";
            }
        };

        class CertificateCategory final : public std::error_category
        {
        public:
            const char* name() const noexcept override { return "certificate"; }
            std::string message(int value) const override { return X509_verify_cert_error_string(value); }
        };

        class TlsCategory final : public std::error_category
        {
        public:
            const char* name() const noexcept override { return "tls"; }
            std::string message(int value) const override
            {
                char text[256];
                ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(value)), text, sizeof text);
                return text;
            }
        };

        class HandshakeSystemCategory final : public std::error_category
        {
        public:
            const char* name() const noexcept override { return "tls-system"; }
            std::string message(int value) const override { return std::strerror(value); }
        };
    }

    const std::error_category& coreCategory()
    {
        static const CoreCategory category;
        return category;
    }

    const std::error_category& certificateCategory()
    {
        static const CertificateCategory category;
        return category;
    }

    const std::error_category& tlsCategory()
    {
        static const TlsCategory category;
        return category;
    }

    const std::error_category& handshakeSystemCategory()
    {
        static const HandshakeSystemCategory category;
        return category;
    }
}
