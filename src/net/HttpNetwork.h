#pragma once

#include <QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <variant>

class QNetworkAccessManager;

class HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The process's one HTTP client for JSON requests.
class HttpNetwork final
{
public:
    using Json = nlohmann::ordered_json;
    // The parsed JSON of an answer declared as JSON with a body; otherwise the body's text.
    using Body = std::variant<Json, QString>;

    struct Limits
    {
        // Connection, status line and headers together.
        std::chrono::milliseconds connect{5000};
        // The whole body, counted from the arrival of the headers.
        std::chrono::milliseconds receive{3000};
        int maxRedirects = 5;
        // A node list is a few KiB; anything near this is not an answer worth holding in memory.
        qint64 maxBodyBytes = 4 * 1024 * 1024;
        int maxJsonDepth = 64;
    };

    HttpNetwork() = delete;

    // POSTs data as JSON to url. Throws HttpError on an invalid URL or unsupported scheme, a
    // connection error, a time-out, a status outside 200–299, a malformed media type, a body over
    // the limit, or malformed JSON in an answer declared as JSON.
    static QCoro::Task<Body> postJson(QString url, Json data);

    static QNetworkAccessManager& client();
    static Limits& limits();
};
