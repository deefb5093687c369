#include "net/HttpNetwork.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace
{
    struct MediaType
    {
        QString type;
        QString subtype;
    };

    // "type/subtype" followed by optional parameters; anything else is malformed.
    MediaType parseMediaType(const QByteArray& header)
    {
        static const QRegularExpression form(
            QStringLiteral(R"(^\s*([!#$%&'*+.^_`|~0-9A-Za-z-]+)/([!#$%&'*+.^_`|~0-9A-Za-z-]+)\s*(;.*)?$)"));
        const auto match = form.match(QString::fromLatin1(header));
        if (!match.hasMatch()) {
            throw HttpError("malformed media type: " + header.left(100).toStdString());
        }
        return {match.captured(1).toLower(), match.captured(2).toLower()};
    }

    HttpNetwork::Json parseJson(const QByteArray& utf8, int maxDepth)
    {
        // Deep nesting from a hostile server is refused before it costs stack or memory.
        const auto depthGuard = [maxDepth](int depth, HttpNetwork::Json::parse_event_t event, HttpNetwork::Json&) {
            // A container is reported at its parent's depth when it opens.
            const bool opens = event == HttpNetwork::Json::parse_event_t::object_start
                || event == HttpNetwork::Json::parse_event_t::array_start;
            if ((opens ? depth + 1 : depth) > maxDepth) {
                throw HttpError("JSON nested too deeply");
            }
            return true;
        };
        try {
            return HttpNetwork::Json::parse(utf8.constData(), utf8.constData() + utf8.size(), depthGuard);
        } catch (const HttpNetwork::Json::exception& e) {
            throw HttpError(std::string("malformed JSON: ") + e.what());
        }
    }
}

namespace
{
    QPointer<QNetworkAccessManager>& currentClient()
    {
        static QPointer<QNetworkAccessManager> manager;
        return manager;
    }

    // Requests still running on each client, so that a retired one lives until its last ends.
    QHash<QNetworkAccessManager*, int>& inFlight()
    {
        static QHash<QNetworkAccessManager*, int> counts;
        return counts;
    }

    constexpr auto retiredProperty = "vantrelRetired";

    // How far Qt's HTTP thread may read an answer ahead of the reply's reader.
    constexpr qint64 kReadAhead = 64 * 1024;

    void deleteIfDone(QNetworkAccessManager* manager)
    {
        if (manager->property(retiredProperty).toBool() && inFlight().value(manager) == 0) {
            inFlight().remove(manager);
            manager->deleteLater();
        }
    }

    // Holds a client for one request.
    class Lease final
    {
    public:
        explicit Lease(QNetworkAccessManager* manager)
            : m_manager(manager)
        {
            ++inFlight()[manager];
        }
        ~Lease()
        {
            if (m_manager) {
                --inFlight()[m_manager];
                deleteIfDone(m_manager);
            }
        }
        Q_DISABLE_COPY_MOVE(Lease)

    private:
        QPointer<QNetworkAccessManager> m_manager;
    };

    // A connection whose handshake was given up on stays half open in its client's cache, and the
    // client would queue the next request to that server behind it. Clearing the whole cache would
    // also cut other requests in flight, so the client is retired instead: later requests get a
    // new one, the requests running on the old one finish there, and it goes, with the half-open
    // connection, once the last has ended.
    void retire(QNetworkAccessManager* manager)
    {
        if (currentClient() == manager) {
            currentClient() = nullptr;
        }
        manager->setProperty(retiredProperty, true);
    }
}

QNetworkAccessManager& HttpNetwork::client()
{
    // Created at the first request and kept for the life of the application, unless retired.
    QPointer<QNetworkAccessManager>& manager = currentClient();
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    return *manager;
}

HttpNetwork::Limits& HttpNetwork::limits()
{
    static Limits values;
    return values;
}

QCoro::Task<HttpNetwork::Body> HttpNetwork::postJson(QString url, Json data)
{
    const QUrl target(url, QUrl::StrictMode);
    const QString scheme = target.scheme();
    if (!target.isValid() || target.host().isEmpty()) {
        throw HttpError("invalid URL: " + url.toStdString());
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        throw HttpError("unsupported scheme: " + scheme.toStdString());
    }
    const Limits limit = limits();

    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    request.setMaximumRedirectsAllowed(limit.maxRedirects);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 only: Qt's HTTP/2 grants the server more window as soon as data arrives, whatever the
    // reply's read buffer, so a server that picked HTTP/2 could queue an answer of any size.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    const QByteArray body = QByteArray::fromStdString(data.dump());
    QNetworkAccessManager* manager = &client();
    const Lease lease(manager); // outlives the reply
    std::unique_ptr<QNetworkReply> reply(manager->post(request, body));
    // Bounds what Qt's HTTP thread takes from the socket ahead of the count below. The size only
    // reaches the HTTP thread once it holds the request there, so it is set again at each step
    // until one has landed: when connecting (a new connection), when the request has gone (a
    // reused one) and when the headers arrive. Before it lands the thread reads at most a
    // socket's worth.
    const auto limitReadAhead = [&reply] { reply->setReadBufferSize(kReadAhead); };
    limitReadAhead();
    QObject::connect(reply.get(), &QNetworkReply::socketStartedConnecting, reply.get(), limitReadAhead);
    QObject::connect(reply.get(), &QNetworkReply::requestSent, reply.get(), limitReadAhead);

    // The time-outs cut the reply short; its abort ends the wait below. Each fires at its limit, never
    // before: a precise timer, re-armed for what is left should it still wake a little early.
    QString timedOut;
    QTimer headerTimer;
    QTimer bodyTimer;
    QDeadlineTimer headerDeadline;
    QDeadlineTimer bodyDeadline;
    for (QTimer* timer : {&headerTimer, &bodyTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    const auto notYet = [](QTimer& timer, const QDeadlineTimer& deadline) {
        const qint64 left = deadline.remainingTime();
        if (left > 0) {
            timer.start(std::chrono::milliseconds(left));
            return true;
        }
        return false;
    };
    QString tooLarge;
    QByteArray received;
    QObject::connect(&headerTimer, &QTimer::timeout, reply.get(), [&] {
        if (notYet(headerTimer, headerDeadline)) {
            return;
        }
        timedOut = QStringLiteral("no answer within %1 ms").arg(limit.connect.count());
        reply->abort();
        retire(manager);
    });
    QObject::connect(&bodyTimer, &QTimer::timeout, reply.get(), [&] {
        if (notYet(bodyTimer, bodyDeadline)) {
            return;
        }
        timedOut = QStringLiteral("answer body not complete within %1 ms").arg(limit.receive.count());
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
        limitReadAhead();
        if (headerTimer.isActive()) {
            headerTimer.stop();
            bodyDeadline.setRemainingTime(limit.receive, Qt::PreciseTimer);
            bodyTimer.start(limit.receive);
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit.maxBodyBytes) {
            tooLarge = QStringLiteral("answer of %1 bytes is too large").arg(length.toLongLong());
            reply->abort();
        }
    });
    // The body is taken and counted as it arrives, whatever the framing, instead of on progress
    // reports; with the read buffer limited above, nothing much more than the limit is ever held.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        if (!tooLarge.isEmpty()) {
            return;
        }
        const qint64 room = limit.maxBodyBytes - received.size();
        received += reply->read(room + 1);
        if (received.size() > limit.maxBodyBytes) {
            tooLarge = QStringLiteral("answer larger than %1 bytes").arg(limit.maxBodyBytes);
            received.clear();
            reply->abort();
        }
    });
    headerDeadline.setRemainingTime(limit.connect, Qt::PreciseTimer);
    headerTimer.start(limit.connect);

    if (!reply->isFinished()) {
        co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(-1));
    }
    headerTimer.stop();
    bodyTimer.stop();

    if (!timedOut.isEmpty()) {
        throw HttpError("time-out: " + timedOut.toStdString());
    }
    if (!tooLarge.isEmpty()) {
        throw HttpError(tooLarge.toStdString());
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        throw HttpError(
            QStringLiteral("request failed (status %1): %2").arg(status).arg(reply->errorString()).toStdString());
    }
    if (status < 200 || status > 299) {
        throw HttpError("status outside 200-299: " + std::to_string(status));
    }

    // What is left after the last readyRead is within the reply's small buffer.
    received += reply->readAll();
    if (received.size() > limit.maxBodyBytes) {
        throw HttpError(QStringLiteral("answer larger than %1 bytes").arg(limit.maxBodyBytes).toStdString());
    }
    const QByteArray bytes = std::move(received);
    bool declaredJson = false;
    if (reply->hasRawHeader("Content-Type")) {
        const MediaType media = parseMediaType(reply->rawHeader("Content-Type"));
        declaredJson = media.type == QLatin1String("application") && media.subtype == QLatin1String("json");
    }
    // Malformed UTF-8 is replaced, not refused.
    const QString text = QString::fromUtf8(bytes);
    if (declaredJson && !bytes.isEmpty()) {
        co_return parseJson(text.toUtf8(), limit.maxJsonDepth);
    }
    co_return text;
}
