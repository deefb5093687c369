#include "net/HttpNetwork.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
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

QNetworkAccessManager& HttpNetwork::client()
{
    // Created at the first request and kept for the life of the application.
    static QPointer<QNetworkAccessManager> manager;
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

    const QByteArray body = QByteArray::fromStdString(data.dump());
    std::unique_ptr<QNetworkReply> reply(client().post(request, body));

    // The time-outs cut the reply short; its abort ends the wait below.
    QString timedOut;
    QTimer headerTimer;
    headerTimer.setSingleShot(true);
    QTimer bodyTimer;
    bodyTimer.setSingleShot(true);
    QString tooLarge;
    QObject::connect(&headerTimer, &QTimer::timeout, reply.get(), [&] {
        timedOut = QStringLiteral("no answer within %1 ms").arg(limit.connect.count());
        reply->abort();
        // An aborted handshake can leave its connection half open, and the next request to the
        // same server would queue behind it.
        client().clearConnectionCache();
    });
    QObject::connect(&bodyTimer, &QTimer::timeout, reply.get(), [&] {
        timedOut = QStringLiteral("answer body not complete within %1 ms").arg(limit.receive.count());
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
        if (headerTimer.isActive()) {
            headerTimer.stop();
            bodyTimer.start(limit.receive);
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit.maxBodyBytes) {
            tooLarge = QStringLiteral("answer of %1 bytes is too large").arg(length.toLongLong());
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), [&](qint64 received, qint64) {
        if (received > limit.maxBodyBytes && tooLarge.isEmpty()) {
            tooLarge = QStringLiteral("answer larger than %1 bytes").arg(limit.maxBodyBytes);
            reply->abort();
        }
    });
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

    const QByteArray bytes = reply->readAll();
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
