#include "Tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <openssl/x509v3.h>

namespace vantrel
{
    namespace
    {
        // The one session kept for resumption; a single-threaded core needs no lock.
        SSL_SESSION* latestSession = nullptr;
    }

    TlsContext::TlsContext(std::string serverName)
        : m_serverName(std::move(serverName))
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (!m_ctx) {
            return; // out of memory: every handshake then fails, saying so
        }
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(m_ctx);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        // Buffers go back when a connection is idle: many open connections stay cheap. A write
        // that must wait goes on from a copy of the caller's bytes. A node that closes without
        // close_notify ends the stream as a close would.
        SSL_CTX_set_mode(
            m_ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // Several records per read from the socket, not two reads (header, body) per record. At
        // 64 KiB a read ends mid-record three records in and the rest is moved to the front;
        // 128 KiB took about 17% less CPU per byte downloaded. Only a connection with data in flight
        // holds it (the buffers go back when idle).
        SSL_CTX_set_read_ahead(m_ctx, 1);
        SSL_CTX_set_default_read_buffer_len(m_ctx, 128 * 1024);
        SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(m_ctx, &TlsContext::keepSession);
    }

    TlsContext::~TlsContext()
    {
        if (latestSession) {
            SSL_SESSION_free(latestSession);
            latestSession = nullptr;
        }
        SSL_CTX_free(m_ctx);
    }

    int TlsContext::keepSession(SSL*, SSL_SESSION* session)
    {
        if (latestSession) {
            SSL_SESSION_free(latestSession);
        }
        latestSession = session;
        return 1; // the reference is ours
    }

    SSL* TlsContext::newSession() const
    {
        SSL* ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
        if (!ssl) {
            return nullptr;
        }
        in_addr ip4{};
        in6_addr ip6{};
        if (inet_pton(AF_INET, m_serverName.c_str(), &ip4) == 1
            || inet_pton(AF_INET6, m_serverName.c_str(), &ip6) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), m_serverName.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, m_serverName.c_str());
            SSL_set1_host(ssl, m_serverName.c_str());
        }
        if (latestSession && SSL_SESSION_is_resumable(latestSession)) {
            SSL_set_session(ssl, latestSession);
        }
        return ssl;
    }

    TlsStream::TlsStream(asio::io_context& io, const TlsContext& context)
        : m_context(context)
        , m_socket(io)
    {
    }

    TlsStream::~TlsStream()
    {
        close();
    }

    void TlsStream::close()
    {
        std::error_code ignored;
        m_socket.close(ignored);
        if (m_ssl) {
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
    }

    std::error_code TlsStream::handshakeError(int result, int error)
    {
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK) {
            return {int(verify), certificateCategory()};
        }
        if (const unsigned long code = ERR_peek_error()) {
            return {static_cast<int>(static_cast<unsigned int>(code)), tlsCategory()};
        }
        if (error == SSL_ERROR_SYSCALL && result != 0 && errno) {
            return {errno, handshakeSystemCategory()};
        }
        return CoreError::handshakeClosed;
    }

    std::error_code TlsStream::streamError(int error)
    {
        if (error == SSL_ERROR_ZERO_RETURN) {
            return asio::error::eof;
        }
        if (error == SSL_ERROR_SYSCALL && errno) {
            return std::error_code(errno, std::system_category());
        }
        return asio::error::connection_aborted;
    }
}
