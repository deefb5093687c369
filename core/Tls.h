#pragma once

#include "Errors.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel
{
    // The client side of TLS to the node: the system's trust store (OpenSSL's default paths, which
    // SSL_CERT_FILE and SSL_CERT_DIR override), the node's host as the name to verify, and the
    // latest session kept for resumption so that each new connection costs less.
    class TlsContext final
    {
    public:
        explicit TlsContext(std::string serverName);
        ~TlsContext();
        TlsContext(const TlsContext&) = delete;
        TlsContext& operator=(const TlsContext&) = delete;

        // Null when out of memory.
        SSL* newSession() const;
        const std::string& serverName() const { return m_serverName; }

    private:
        static int keepSession(SSL* ssl, SSL_SESSION* session);

        SSL_CTX* m_ctx = nullptr;
        std::string m_serverName;
    };

    // TLS straight on a non-blocking socket: OpenSSL reads and writes the descriptor itself and
    // Asio only says when it is ready, so no byte is copied through an extra buffer.
    class TlsStream final
    {
    public:
        TlsStream(asio::io_context& io, const TlsContext& context);
        ~TlsStream();
        TlsStream(const TlsStream&) = delete;
        TlsStream& operator=(const TlsStream&) = delete;

        asio::ip::tcp::socket& socket() { return m_socket; }

        // handler(std::error_code).
        template <typename Handler> void handshake(Handler handler)
        {
            if (!m_socket.is_open()) {
                return handler(std::error_code(CoreError::handshakeCutOff));
            }
            if (!m_ssl) {
                m_ssl = m_context.newSession();
                if (!m_ssl) {
                    return handler(std::error_code(CoreError::outOfMemory));
                }
                SSL_set_fd(m_ssl, int(m_socket.native_handle()));
            }
            retrying([this, handler = std::move(handler)](std::error_code waited) mutable {
                if (waited || !m_ssl) {
                    handler(std::error_code(CoreError::handshakeCutOff));
                    return 0;
                }
                ERR_clear_error();
                const int result = SSL_connect(m_ssl);
                if (result == 1) {
                    handler(std::error_code());
                    return 0;
                }
                const int error = SSL_get_error(m_ssl, result);
                if (!wants(error)) {
                    handler(handshakeError(result, error));
                }
                return error;
            });
        }

        // Reads what is there, up to size bytes: handler(std::error_code, std::size_t); a clean
        // close by the node is asio::error::eof. The bytes land in data only just before the
        // handler runs, in the same turn: a buffer shared between connections is safe here.
        template <typename Handler> void readSome(unsigned char* data, std::size_t size, Handler handler)
        {
            retrying([this, data, size, handler = std::move(handler)](std::error_code waited) mutable {
                // A wait that completed just before a close still resumes here: the session is gone.
                if (waited || !m_ssl) {
                    handler(waited ? waited : std::error_code(asio::error::operation_aborted), std::size_t(0));
                    return 0;
                }
                std::size_t total = 0;
                while (total < size) {
                    std::size_t got = 0;
                    ERR_clear_error();
                    const int result = SSL_read_ex(m_ssl, data + total, size - total, &got);
                    if (result == 1) {
                        total += got;
                        continue;
                    }
                    const int error = SSL_get_error(m_ssl, result);
                    if (total) {
                        break; // deliver what came; a later read meets the error again
                    }
                    if (!wants(error)) {
                        handler(streamError(error), std::size_t(0));
                    }
                    return error;
                }
                handler(std::error_code(), total);
                return 0;
            });
        }

        // Writes all size bytes: handler(std::error_code). The caller's bytes are copied only when
        // the write must wait, so that the caller may reuse its buffer once this returns.
        template <typename Handler> void write(const unsigned char* data, std::size_t size, Handler handler)
        {
            retrying([this, data, size, kept = std::vector<unsigned char>(), handler = std::move(handler)](
                         std::error_code waited) mutable {
                if (waited || !m_ssl) {
                    handler(waited ? waited : std::error_code(asio::error::operation_aborted));
                    return 0;
                }
                while (size) {
                    std::size_t written = 0;
                    ERR_clear_error();
                    const int result = SSL_write_ex(m_ssl, data, size, &written);
                    if (result == 1) {
                        data += written;
                        size -= written;
                        continue;
                    }
                    const int error = SSL_get_error(m_ssl, result);
                    if (!wants(error)) {
                        handler(streamError(error));
                        return error;
                    }
                    if (kept.empty()) {
                        // A vector's bytes stay where they are when the lambda holding it moves.
                        kept.assign(data, data + size);
                        data = kept.data();
                    }
                    return error;
                }
                handler(std::error_code());
                return 0;
            });
        }

        void close();

        // When the connection was opened: its failure says something of the node only if the
        // node has not answered since.
        void setOpened(std::chrono::steady_clock::time_point when) { m_opened = when; }
        std::chrono::steady_clock::time_point opened() const { return m_opened; }

    private:
        static bool wants(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

        // The one wait-and-retry of every TLS operation: attempt(error_code of the wait) tries
        // once and returns OpenSSL's error; while that asks for the socket, the attempt runs again
        // once the socket is ready, else it has called its handler itself.
        template <typename Attempt> void retrying(Attempt attempt, std::error_code waited = {})
        {
            const int error = attempt(waited);
            if (waited || !wants(error)) {
                return;
            }
            m_socket.async_wait(
                error == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                [this, attempt = std::move(attempt)](std::error_code ec) mutable {
                    retrying(std::move(attempt), ec ? ec : std::error_code());
                });
        }

        std::error_code handshakeError(int result, int error);
        static std::error_code streamError(int error);

        const TlsContext& m_context;
        asio::ip::tcp::socket m_socket;
        SSL* m_ssl = nullptr;
        std::chrono::steady_clock::time_point m_opened;
    };
}
