// Posts to one URL with the application's HTTP client and reports how the answer ended and the
// process's peak resident memory, so a test can compare what different answers cost.
//
//   httpfetch_probe <url> [<CA certificate file>]
// prints "accepted <body characters>" or "refused <reason>", then "peak-kib <VmHWM>".

#include "net/HttpNetwork.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <chrono>
#include <cstdio>

namespace
{
    qint64 peakKib()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) {
            return -1;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:")) {
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
            }
        }
        return -1;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: httpfetch_probe <url> [<ca file>]\n");
        return 2;
    }
    if (args.size() > 2) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslCertificate::fromPath(args.at(2), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(config);
    }
    // Only the size limit may end the answer, however slow the machine.
    HttpNetwork::limits().receive = std::chrono::minutes(5);

    QByteArray outcome;
    const auto fetch = [&]() -> QCoro::Task<> {
        try {
            const HttpNetwork::Body body = co_await HttpNetwork::postJson(args.at(1), HttpNetwork::Json::object());
            const QString* text = std::get_if<QString>(&body);
            outcome = "accepted " + QByteArray::number(text ? text->size() : -1);
        } catch (const HttpError& e) {
            outcome = QByteArray("refused ") + e.what();
        }
        QCoreApplication::quit();
    };
    const QCoro::Task<> running = fetch();
    if (outcome.isEmpty()) {
        app.exec();
    }
    std::printf("%s\npeak-kib %lld\n", outcome.constData(), peakKib());
    return 0;
}
