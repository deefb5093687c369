#include "i18n/MessageCatalogue.h"

MessageCatalogue::MessageCatalogue(QString localeName, QHash<QString, QString> messages)
    : m_localeName(std::move(localeName))
    , m_messages(std::move(messages))
{
}

std::optional<QString> MessageCatalogue::lookup(const QString& key) const
{
    const auto found = m_messages.constFind(key);
    if (found == m_messages.cend()) {
        return std::nullopt;
    }
    return *found;
}

const MessageCatalogue& MessageCatalogue::english()
{
    static const MessageCatalogue catalogue(QStringLiteral("en"),
        {
            {QStringLiteral("close"), QStringLiteral("close")},
            {QStringLiteral("Connected"), QStringLiteral("Connected")},
            {QStringLiteral("exit"), QStringLiteral("exit")},
            {QStringLiteral("launch"), QStringLiteral("launch")},
            {QStringLiteral("node"), QStringLiteral("node")},
            {QStringLiteral("Not connected"), QStringLiteral("Not connected")},
            {QStringLiteral("Reconnecting"), QStringLiteral("Reconnecting")},
            {QStringLiteral("Network blocked: the proxy stopped; choose close to restore it"),
                QStringLiteral("Network blocked: the proxy stopped; choose close to restore it")},
            {QStringLiteral("setting"), QStringLiteral("setting")},
        });
    return catalogue;
}

const MessageCatalogue& MessageCatalogue::chinese()
{
    static const MessageCatalogue catalogue(QStringLiteral("zh"),
        {
            {QStringLiteral("close"), QStringLiteral("关闭")},
            {QStringLiteral("Connected"), QStringLiteral("已连接")},
            {QStringLiteral("exit"), QStringLiteral("退出程序")},
            {QStringLiteral("launch"), QStringLiteral("启动")},
            {QStringLiteral("node"), QStringLiteral("节点")},
            {QStringLiteral("Not connected"), QStringLiteral("未连接")},
            {QStringLiteral("Reconnecting"), QStringLiteral("重新连接中")},
            {QStringLiteral("Network blocked: the proxy stopped; choose close to restore it"),
                QStringLiteral("网络已阻断：代理已停止，选择“关闭”恢复网络")},
            {QStringLiteral("setting"), QStringLiteral("设置")},
        });
    return catalogue;
}
