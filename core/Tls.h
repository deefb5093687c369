#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <system_error>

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

        // handler(std::string error): empty on success, else one line saying why.
        template <typename Handler> void handshake(Handler handler)
        {
            if (!m_socket.is_open()) {
                return handler(std::string("the TLS handshake was cut off: the connection was closed"));
            }
            if (!m_ssl) {
                m_ssl = m_context.newSession();
                if (!m_ssl) {
                    return handler(std::string("cannot make a TLS session: out of memory"));
                }
                SSL_set_fd(m_ssl, int(m_socket.native_handle()));
            }
            ERR_clear_error();
            const int result = SSL_connect(m_ssl);
            if (result == 1) {
                return handler(std::string());
            }
            const int error = SSL_get_error(m_ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                return waitThen(error, [this, handler = std::move(handler)](std::error_code ec) mutable {
                    if (ec) {
                        return handler("the TLS handshake was cut off: " + ec.message());
                    }
                    handshake(std::move(handler));
                });
            }
            handler(handshakeError(result, error));
        }

        // Reads what is there, up to size bytes: handler(std::error_code, std::size_t); a clean
        // close by the node is asio::error::eof.
        template <typename Handler> void readSome(unsigned char* data, std::size_t size, Handler handler)
        {
            // A wait that completed just before a close still resumes here: the session is gone.
            if (!m_ssl) {
                return handler(std::error_code(asio::error::operation_aborted), std::size_t(0));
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
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    return waitThen(
                        error, [this, data, size, handler = std::move(handler)](std::error_code ec) mutable {
                            if (ec) {
                                return handler(ec, std::size_t(0));
                            }
                            readSome(data, size, std::move(handler));
                        });
                }
                return handler(streamError(error), std::size_t(0));
            }
            handler(std::error_code(), total);
        }

        // Writes all size bytes: handler(std::error_code).
        template <typename Handler> void write(const unsigned char* data, std::size_t size, Handler handler)
        {
            if (!m_ssl) {
                return handler(std::error_code(asio::error::operation_aborted));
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
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    return waitThen(
                        error, [this, data, size, handler = std::move(handler)](std::error_code ec) mutable {
                            if (ec) {
                                return handler(ec);
                            }
                            write(data, size, std::move(handler));
                        });
                }
                return handler(streamError(error));
            }
            handler(std::error_code());
        }

        void close();

    private:
        template <typename Handler> void waitThen(int error, Handler handler)
        {
            m_socket.async_wait(
                error == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                std::move(handler));
        }

        std::string handshakeError(int result, int error);
        static std::error_code streamError(int error);

        const TlsContext& m_context;
        asio::ip::tcp::socket m_socket;
        SSL* m_ssl = nullptr;
    };
}
