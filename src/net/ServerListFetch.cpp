/*
 * Posts the user's id to the typed address and turns the answer into node rows and a store event.
 * The whole answer is parsed before the database is replaced, and the store is told only after
 * that; the configuration is written last, detached from the fetch. From finding the network
 * module to adding the event, a std::exception ends in one catch, and fallBack then loads the
 * stored rows instead. An answer with another code but a message is no such failure: the message
 * is shown and the nodes stay as they are.
 */
#include "net/ServerListFetch.h"

#include "base/Tasks.h"
#include "desktop/Messenger.h"
#include "net/HttpNetwork.h"
#include "net/NetBackend.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "state/NodeBloc.h"
#include "storage/DBHelper.h"
#include "storage/ServerFileConfig.h"

#include <QDebug>
#include <QRegularExpression>

#include <limits>
#include <stdexcept>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace
{
    // Gives nullptr for a missing key, but a valid pointer for a key whose value is JSON null. The
    // pointer leads into object and must not outlive it.
    const Json* member(const Json& object, const char* name)
    {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    }

    int portOf(const Json& server)
    {
        const Json* port = member(server, "port");
        // An integer as written: no fraction, no exponent, and one that fits.
        if (!port || !port->is_number_integer()) {
            throw std::runtime_error("a server's port is not an integer");
        }
        // Compared in the type the number is held in, before narrowing: 4294967739 would otherwise
        // wrap to 443 and pass as a port.
        if (port->is_number_unsigned() ? port->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())
                                       : (port->get<std::int64_t>() < std::numeric_limits<int>::min()
                                           || port->get<std::int64_t>() > std::numeric_limits<int>::max())) {
            throw std::runtime_error("a server's port is out of range");
        }
        return port->get<int>();
    }

    // Reads every server before anything is stored, so a bad element changes nothing.
    QList<NodeModel> readServers(const Json& answer)
    {
        const Json* ret = member(answer, "ret");
        // A missing ret, or one that is not an object, ends in the same error as a missing list.
        // An empty array is accepted and gives an empty list.
        const Json* servers = ret && ret->is_object() ? member(*ret, "server") : nullptr;
        if (!servers || !servers->is_array()) {
            throw std::runtime_error("the answer has no server list");
        }
        QList<NodeModel> nodes;
        nodes.reserve(qsizetype(servers->size()));
        for (const Json& server : *servers) {
            if (!server.is_object()) {
                throw std::runtime_error("a server is not an object");
            }
            NodeModel node;
            // A missing key reaches textForm as nullptr; only the port is checked strictly here.
            node.ip = ServerFileConfig::textForm(member(server, "ip"));
            node.host = ServerFileConfig::textForm(member(server, "host"));
            node.passwd = ServerFileConfig::textForm(member(server, "passwd"));
            node.port = portOf(server);
            node.country = ServerFileConfig::textForm(member(server, "country"));
            node.city = ServerFileConfig::textForm(member(server, "city"));
            nodes.append(std::move(node));
        }
        return nodes;
    }
}

ServerListFetch::ServerListFetch(NodeBloc& bloc, Messenger& messages, QObject* parent)
    : QObject(parent)
    , m_bloc(&bloc)
    , m_messages(messages)
    , m_pageSwitchDelay(ServerFileConfig::pageSwitchDelay)
{
}

// Both texts are taken by value, so the coroutine's frame keeps them while it is suspended.
QCoro::Task<> ServerListFetch::fetch(QString address, QString id)
{
    if (address.isEmpty() || id.isEmpty()) {
        m_messages.toast(QStringLiteral("不能输入为空！"));
        co_return;
    }
    static const QRegularExpression pattern(QString::fromLatin1(addressPattern));
    if (!pattern.match(address).hasMatch()) {
        m_messages.error(QStringLiteral("服务器地址格式不正确！"));
        co_return;
    }

    const QString userId = id.trimmed();
    Preferences* preferences = co_await Preferences::obtain();
    // Stored before the request, so a failed fetch keeps what was typed.
    preferences->setString(PrefKeys::ip, address);
    preferences->setString(PrefKeys::id, userId);

    Json body = Json::object();
    body["user_id"] = userId.toStdString();
    body["plateform"] = 1;
    qDebug() << "data" << QString::fromStdString(body.dump());

    // Stays up until dismiss, called either once the answer is in or at the start of fallBack.
    m_messages.busy(QStringLiteral("正在获取..."));

    // The page may be gone by the time the server answers; then nobody is left to tell.
    const Alive alive(this);
    // Carries the error's text out of the handler, since co_await is not allowed inside a catch
    // block.
    QString failure;
    try {
        NetBackend* network = NetBackend::get();
        if (!network) {
            throw HttpError(NetBackend::loadError().toStdString());
        }
        const HttpNetwork::Body answerBody = co_await network->postJson(address + QLatin1String(path), body);
        if (alive.gone()) {
            co_return;
        }
        m_messages.dismiss();
        // Null when the body came back as plain text, that is, not declared as JSON.
        const Json* answer = std::get_if<Json>(&answerBody);
        if (!answer || !answer->is_object()) {
            throw std::runtime_error("the answer is not a JSON object");
        }
        const Json* code = member(*answer, "code");
        // Compared as a double, so 200 and 200.0 both count as success; the string "200" does not.
        if (code && code->is_number() && code->get<double>() == 200) {
            m_messages.toast(QStringLiteral("获取服务器配置成功！"));
            QList<NodeModel> nodes = readServers(*answer);
            QList<NodeRow> rows;
            rows.reserve(nodes.size());
            for (const NodeModel& node : nodes) {
                rows.append(DBHelper::toRow(node));
            }
            // If this throws, neither the event nor the configuration write happens.
            co_await DBHelper::replaceAll(std::move(rows));
            if (m_bloc) {
                m_bloc->add(AddNodeEvent{std::move(nodes)});
            }
            // Nobody waits for the configuration; a failure there ends it without a message.
            fireAndForget([](Json answer, QPointer<NodeBloc> bloc, std::chrono::milliseconds delay) -> QCoro::Task<> {
                // The lambda captures nothing: its parameters live in the coroutine's frame, while
                // captures would die with the temporary lambda at the first suspension.
                try {
                    co_await ServerFileConfig().writeFetched(std::move(answer), bloc, delay);
                } catch (const std::exception& e) {
                    qDebug() << "configuration not written:" << e.what();
                }
            }(*answer, m_bloc, m_pageSwitchDelay));
            co_return;
        }
        const Json* msg = member(*answer, "msg");
        if (!msg || !msg->is_string()) {
            throw std::runtime_error("the answer has no message");
        }
        m_messages.toast(QString::fromStdString(msg->get<std::string>()));
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!alive.gone()) {
        co_await fallBack(failure);
    }
}

QCoro::Task<> ServerListFetch::fallBack(QString error)
{
    m_messages.dismiss();
    m_messages.success(QStringLiteral("网络获取节点失败，正在为您获取内置节点！"), 5s);
    qDebug() << "error is :";
    qDebug() << error;
    try {
        co_await loadFromDatabase();
    } catch (const std::exception& e) {
        // The message already shown stays; the page does not switch to an unreadable list.
        qDebug() << "stored list unreadable:" << e.what();
        co_return;
    }
    // Added after the nodes, so the list is filled before it is shown.
    if (m_bloc) {
        m_bloc->add(NodeEvents::showNodeList);
    }
}

QCoro::Task<> ServerListFetch::loadFromDatabase()
{
    // An exception here passes to the caller before any event is added.
    const QList<NodeRow> rows = co_await DBHelper::selectAll();
    QList<NodeModel> nodes = DBHelper::toNodes(rows);
    if (m_bloc) {
        m_bloc->add(AddNodeEvent{std::move(nodes)});
    }
}
