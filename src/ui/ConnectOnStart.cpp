#include "ui/ConnectOnStart.h"

#include "base/Console.h"
#include "base/Tasks.h"
#include "desktop/Messenger.h"
#include "i18n/S.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "state/NodeBloc.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

ConnectOnStart::ConnectOnStart(NodeBloc& bloc, CredentialStore& credentials, Messenger& messenger, QObject* parent)
    : ConnectOnStart(bloc, credentials, messenger, Timing{}, parent)
{
}

ConnectOnStart::ConnectOnStart(
    NodeBloc& bloc, CredentialStore& credentials, Messenger& messenger, Timing timing, QObject* parent)
    : QObject(parent)
    , m_bloc(bloc)
    , m_credentials(credentials)
    , m_messenger(messenger)
    , m_timing(timing)
{
    connect(&m_bloc, &NodeBloc::stateEmitted, this, &ConnectOnStart::remember);
}

void ConnectOnStart::remember(const NodeState& state)
{
    if (!state.connectStatus || state.connectedNode.ip.isEmpty() || state.connectedNode == m_remembered) {
        return;
    }
    m_remembered = state.connectedNode;
    // The record holds the node's password; the preferences file is the user's alone, like latest.json.
    Preferences::instance()->setString(QString::fromLatin1(PrefKeys::lastNode), toJson(state.connectedNode));
}

QCoro::Task<> ConnectOnStart::run()
{
    const Alive alive(this);
    Preferences* preferences = co_await Preferences::obtain();
    if (preferences->getString(QString::fromLatin1(PrefKeys::connectOnStart)) != QStringLiteral("true")) {
        co_return;
    }
    const S texts = S::current();
    const std::optional<NodeModel> node
        = fromJson(preferences->getString(QString::fromLatin1(PrefKeys::lastNode)).value_or(QString()));
    if (!node) {
        refuse(texts.connectOnStartNoNode());
        co_return;
    }
    std::optional<QString> password;
    try {
        password = co_await m_credentials.read(QString::fromLatin1(PrefKeys::passwd));
    } catch (const std::exception&) {
        // A keyring that cannot be reached holds no password we could use.
    }
    if (alive.gone()) {
        co_return;
    }
    // A prompt at login, before the user looks, would be answered by nobody.
    if (!password || password->isEmpty()) {
        refuse(texts.connectOnStartNoPassword());
        co_return;
    }
    // At login the network may not be up yet; a core started now would take the routes of nothing.
    QElapsedTimer waited;
    waited.start();
    const QString target = node->ip.isEmpty() ? node->host : node->ip;
    while (!routeExists(target)) {
        if (waited.elapsed() >= m_timing.routeWait.count()) {
            refuse(texts.connectOnStartNoRoute());
            co_return;
        }
        co_await QCoro::sleepFor(m_timing.retry);
        if (alive.gone()) {
            co_return;
        }
    }

    // The store applies events on the loop: what was sent before counts, and the switch reads the
    // selection only once it is applied.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (alive.gone()) {
        co_return;
    }
    QList<NodeModel> nodes = m_bloc.state().nodeModel;
    qsizetype row = nodes.indexOf(*node);
    if (row < 0) {
        // The list of this run does not hold it (at start it is empty until a fetch): it joins the end.
        nodes << *node;
        row = nodes.size() - 1;
        m_bloc.add(AddNodeEvent{nodes});
    }
    m_bloc.add(UpdateNodeIndexEvent{int(row)});
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (alive.gone()) {
        co_return;
    }
    Q_EMIT switchWanted();
}

void ConnectOnStart::refuse(const QString& why)
{
    Console::print(why);
    m_messenger.info(why);
    Q_EMIT notConnected(why);
}

bool ConnectOnStart::routeExists(const QString& address)
{
    // The zone of a link-local address is not part of the address.
    const QByteArray text = address.trimmed().section(QLatin1Char('%'), 0, 0).toLatin1();
    sockaddr_in to4{};
    sockaddr_in6 to6{};
    const bool v4 = inet_pton(AF_INET, text.constData(), &to4.sin_addr) == 1;
    const bool v6 = !v4 && inet_pton(AF_INET6, text.constData(), &to6.sin6_addr) == 1;
    if (!v4 && !v6) {
        // A name: the core looks it up itself; there is no address to ask the kernel about.
        return true;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    int result = -1;
    if (v6) {
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(443);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to6), sizeof to6);
    } else {
        to4.sin_family = AF_INET;
        to4.sin_port = htons(443);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to4), sizeof to4);
    }
    ::close(fd);
    return result == 0;
}

QString ConnectOnStart::toJson(const NodeModel& node)
{
    const QJsonObject object{{QStringLiteral("ip"), node.ip}, {QStringLiteral("host"), node.host},
        {QStringLiteral("passwd"), node.passwd}, {QStringLiteral("port"), node.port},
        {QStringLiteral("country"), node.country}, {QStringLiteral("city"), node.city}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<NodeModel> ConnectOnStart::fromJson(const QString& text)
{
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    NodeModel node{object.value(QStringLiteral("ip")).toString(), object.value(QStringLiteral("host")).toString(),
        object.value(QStringLiteral("passwd")).toString(), object.value(QStringLiteral("port")).toInt(),
        object.value(QStringLiteral("country")).toString(), object.value(QStringLiteral("city")).toString()};
    if ((node.ip.isEmpty() && node.host.isEmpty()) || node.port <= 0) {
        return std::nullopt;
    }
    return node;
}
