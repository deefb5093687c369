/*
 * Fills the proxy core's JSON template with one node and writes it as latest.json, either for a
 * given node or for the first server of a fetched answer. Both paths check the template, put
 * address, password and port into its first outbound, wait for the preferences to learn the
 * directory, then replace the placeholders and write. The template's text is shared by all calls;
 * each call parses its own copy and changes only that. A failing step throws, so the steps after
 * it do not run.
 */
#include "storage/ServerFileConfig.h"

#include "settings/AtomicFile.h"
#include "settings/ConfigDir.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Resources.h"
#include "state/NodeBloc.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include <stdexcept>

namespace
{
    constexpr auto templateResource = "assets/data/tun_auto.json";

    // An empty optional means not read yet, which differs from a file that was read and held no
    // bytes.
    std::optional<QByteArray>& cachedTemplate()
    {
        static std::optional<QByteArray> text;
        return text;
    }

    // A coarse timer may fire up to 5 % early; the page switch waits its whole delay.
    QCoro::Task<> waitAtLeast(std::chrono::milliseconds delay)
    {
        const QDeadlineTimer deadline(delay, Qt::PreciseTimer);
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        // If the timer fires early, it is armed again for the rest: with a delay of 2000 ms and a
        // wake-up at 1990 ms, a second round waits the last 10 ms. A delay of zero returns without
        // suspending.
        for (qint64 left = deadline.remainingTime(); left > 0; left = deadline.remainingTime()) {
            timer.start(std::chrono::milliseconds(left));
            co_await qCoro(&timer, &QTimer::timeout);
        }
    }

    [[noreturn]] void fail(const QString& what)
    {
        throw std::runtime_error(what.toStdString());
    }
}

QByteArray ServerFileConfig::templateText()
{
    auto& cached = cachedTemplate();
    if (!cached) {
        QFile file(Resources::path(QString::fromLatin1(templateResource)));
        // Throwing before the cache is set lets the next call try the file again.
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("cannot load resource %1").arg(QString::fromLatin1(templateResource)));
        }
        cached = file.readAll();
    }
    return *cached;
}

ServerFileConfig::Json ServerFileConfig::loadTemplate()
{
    const QByteArray text = templateText();
    // With exceptions off, a syntax error gives a discarded value, which is no object and so fails
    // the check below.
    Json config = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!config.is_object()) {
        fail(QStringLiteral("the configuration template is not a JSON object"));
    }
    const auto outbounds = config.find("outbounds");
    // The order matters: each test makes the next access valid. What passes here is what
    // setOutbound() relies on when it indexes without checks.
    if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty() || !(*outbounds)[0].is_object()
        || !(*outbounds)[0].contains("settings") || !(*outbounds)[0]["settings"].is_object()) {
        fail(QStringLiteral("the configuration template has no outbound settings"));
    }
    return config;
}

QString ServerFileConfig::encode(const Json& value)
{
    // Non-ASCII characters stay as they are, and invalid UTF-8 becomes the replacement character
    // instead of making dump() throw.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString ServerFileConfig::escaped(const QString& text)
{
    // The serializer does the escaping and the outer quotation marks are cut off: a"b is dumped as
    // "a\"b" and returned as a\"b.
    const QString quoted = encode(Json(text.toStdString()));
    return quoted.mid(1, quoted.size() - 2);
}

QString ServerFileConfig::textForm(const Json* value)
{
    if (!value || value->is_null()) {
        return QStringLiteral("null");
    }
    if (value->is_string()) {
        return QString::fromStdString(value->get<std::string>());
    }
    return encode(*value);
}

void ServerFileConfig::setOutbound(Json& config, Json address, Json password, Json port)
{
    // Requires a config from loadTemplate(). Each value keeps its JSON type, so a port given as a
    // string is written as a string.
    Json& settings = config["outbounds"][0]["settings"];
    settings["address"] = std::move(address);
    settings["password"] = std::move(password);
    settings["port"] = std::move(port);
}

QString ServerFileConfig::render(const Json& config, const QString& host, const QString& ip, const QString& dir)
{
    // The texts go into JSON strings, so they are escaped: a quotation mark in a host cannot
    // change the core's configuration.
    QString text = encode(config);
    text.replace(QLatin1String("REPLACE_ME_WITH_HOST"), escaped(host));
    text.replace(QLatin1String("REPLACE_ME_WITH_IP"), escaped(ip));
    text.replace(QLatin1String("REPLACE_ME_WITH_URL"), escaped(dir));
    return text;
}

QString ServerFileConfig::configDir()
{
    // Callers await Preferences::obtain() before they come here.
    const std::optional<QString> dir = Preferences::instance()->getString(PrefKeys::configDir);
    if (!dir) {
        fail(QStringLiteral("no configuration directory recorded"));
    }
    ConfigDir::ensure(*dir);
    return *dir;
}

void ServerFileConfig::writeFile(const QString& path, const QString& text)
{
    // Written beside and renamed over once on disk: a crash or a full disk never leaves a missing or
    // half file, and the file carries the node's password, so it is the user's alone.
    const QString error = AtomicFile::replace(path, text.toUtf8(), 0600);
    // An empty text means success; anything else is the reason and becomes the exception.
    if (!error.isEmpty()) {
        fail(error);
    }
}

QCoro::Task<QString> ServerFileConfig::changeConfig(NodeModel node)
{
    Json config = loadTemplate();
    setOutbound(config, node.host.toStdString(), node.passwd.toStdString(), node.port);
    co_await Preferences::obtain();
    const QString dir = configDir();
    writeFile(dir + QStringLiteral("/latest.json"), render(config, node.host, node.ip, dir));
    qDebug() << "成功写入配置文件";
    co_return QStringLiteral("success");
}

QCoro::Task<> ServerFileConfig::writeFetched(
    Json answer, QPointer<NodeBloc> bloc, std::chrono::milliseconds switchDelay)
{
    Json config = loadTemplate();
    // References into answer stay valid across the suspensions below because the coroutine holds
    // answer by value. A missing "ret" or "server" makes at() throw.
    const Json& servers = answer.at("ret").at("server");
    if (!servers.is_array() || servers.empty() || !servers[0].is_object()) {
        fail(QStringLiteral("the answer has no first server"));
    }
    const Json& first = servers[0];
    const auto member = [&first](const char* name) -> const Json* {
        const auto it = first.find(name);
        return it == first.end() ? nullptr : &*it;
    };
    // A missing member becomes JSON null in the outbound, while textForm() turns it into the text
    // "null" for the placeholders.
    const auto valueOf = [&member](const char* name) { return member(name) ? *member(name) : Json(nullptr); };
    setOutbound(config, valueOf("host"), valueOf("passwd"), valueOf("port"));

    Preferences* preferences = co_await Preferences::obtain();
    // Stored before the file is written, so the list stays saved even if a later step throws.
    preferences->setString(PrefKeys::serverList, encode(servers));

    const QString dir = configDir();
    const QString stale = dir + QStringLiteral("/tun_auto.json");
    if (QFile::exists(stale) && !QFile::remove(stale)) {
        fail(QStringLiteral("cannot remove %1").arg(stale));
    }
    writeFile(
        dir + QStringLiteral("/latest.json"), render(config, textForm(member("host")), textForm(member("ip")), dir));

    co_await waitAtLeast(switchDelay);
    // The bloc may have been destroyed during the wait; the pointer is then null and no page
    // switch is sent.
    if (bloc) {
        bloc->add(NodeEvents::showNodeList);
    }
}

void ServerFileConfig::resetTemplateForTesting()
{
    cachedTemplate().reset();
}
