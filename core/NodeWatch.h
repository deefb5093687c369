#pragma once

#include "Dialer.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <string>

namespace vantrel
{
    // Whether the node carries traffic, from every node connection's outcome. A failure makes the
    // node lost: one line says so, the node is tried again with back-off (1, 2, 4, … 15 s) until
    // a connection works, and one line says it is back. Connections in between say nothing of
    // their own, so a dead node is two lines, not one per connection.
    class NodeWatch final
    {
    public:
        NodeWatch(asio::io_context& io, Dialer& dialer);
        NodeWatch(const NodeWatch&) = delete;
        NodeWatch& operator=(const NodeWatch&) = delete;

        using TimePoint = std::chrono::steady_clock::time_point;
        void succeeded(TimePoint opened);
        // A failure of a connection opened before the node last answered is the past's, not news.
        void failed(std::error_code why, TimePoint opened);
        // The path to the node changed: try it again now instead of waiting out the back-off.
        void tryNow();
        void stop();
        bool lost() const { return m_lost; }

    private:
        void schedule(std::chrono::seconds delay);
        void probe();

        asio::io_context& m_io;
        Dialer& m_dialer;
        asio::steady_timer m_timer;
        std::optional<TlsStream> m_probe;
        std::chrono::seconds m_backoff{1};
        TimePoint m_answeredAt{};
        bool m_lost = false;
        bool m_probing = false;
        bool m_stopped = false;
    };
}
