/*
 * Holds the interface texts in English and Chinese as two hash tables built on first use. Both
 * tables carry the same set of keys, and a key is the full English wording, not a short
 * identifier. S passes such a key to lookup() on the catalogue that MessageRegistry finds for the
 * message locale, and shows the key itself when there is no entry. Changing an English wording
 * therefore means changing the key in S.cpp and in both tables together; a key changed in one
 * place alone makes Chinese users see English for that text.
 */
#include "i18n/MessageCatalogue.h"

// Both arguments are taken by value and moved into place, so a caller that passes temporaries pays
// for no copy of the table. Should a key be listed twice in an initialiser, QHash keeps the later
// text.
MessageCatalogue::MessageCatalogue(QString localeName, QHash<QString, QString> messages)
    : m_localeName(std::move(localeName))
    , m_messages(std::move(messages))
{
}

// Matching is exact, including case, punctuation and the "…" character. A missing key gives
// nullopt, which lets the caller substitute its own default; an entry with an empty text would
// count as found and show up blank. For example, "Timeout" in the Chinese table gives "超时", while
// "timeout" gives nullopt.
std::optional<QString> MessageCatalogue::lookup(const QString& key) const
{
    const auto found = m_messages.constFind(key);
    if (found == m_messages.cend()) {
        return std::nullopt;
    }
    return *found;
}

// Every value here equals its key, so a lookup in this table yields the same text as the fallback
// in S::lookup. The table still matters: it gives "en" a catalogue to register, which makes
// MessageRegistry::initializeMessages succeed for English locales.
const MessageCatalogue& MessageCatalogue::english()
{
    // Function-local, so it is built once, at the first call. MessageRegistry stores its address,
    // which stays valid because the object is not rebuilt or moved. Long keys are split over
    // adjacent literals that the compiler joins, so the space at the end of a piece belongs to the
    // key.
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
            {QStringLiteral("Network blocked: the proxy stopped without removing its block, so nothing "
                            "reaches the network"),
                QStringLiteral("Network blocked: the proxy stopped without removing its block, so nothing "
                               "reaches the network")},
            {QStringLiteral("Restore network"), QStringLiteral("Restore network")},
            {QStringLiteral("Restoring…"), QStringLiteral("Restoring…")},
            {QStringLiteral("Removes the stopped proxy's block with the administrator password"),
                QStringLiteral("Removes the stopped proxy's block with the administrator password")},
            {QStringLiteral("setting"), QStringLiteral("setting")},
            {QStringLiteral("Latency: TCP connect + TLS handshake"),
                QStringLiteral("Latency: TCP connect + TLS handshake")},
            {QStringLiteral("Test"), QStringLiteral("Test")},
            {QStringLiteral("Testing"), QStringLiteral("Testing")},
            {QStringLiteral("Not tested while connected: the test would go through the tunnel"),
                QStringLiteral("Not tested while connected: the test would go through the tunnel")},
            {QStringLiteral("Timeout"), QStringLiteral("Timeout")},
            {QStringLiteral("Failed"), QStringLiteral("Failed")},
            {QStringLiteral("fastest"), QStringLiteral("fastest")},
            {QStringLiteral("under 1 min ago"), QStringLiteral("under 1 min ago")},
            {QStringLiteral("%1 min ago"), QStringLiteral("%1 min ago")},
            {QStringLiteral("%1 h ago"), QStringLiteral("%1 h ago")},
            {QStringLiteral("%1 milliseconds"), QStringLiteral("%1 milliseconds")},
            {QStringLiteral("Start at login"), QStringLiteral("Start at login")},
            {QStringLiteral("Connect on start"), QStringLiteral("Connect on start")},
            {QStringLiteral("Not connected on start: no administrator password is stored yet; connect once by hand"),
                QStringLiteral(
                    "Not connected on start: no administrator password is stored yet; connect once by hand")},
            {QStringLiteral("Not connected on start: no route to the node within 60 s"),
                QStringLiteral("Not connected on start: no route to the node within 60 s")},
            {QStringLiteral("Not connected on start: no node has been connected yet"),
                QStringLiteral("Not connected on start: no node has been connected yet")},
        });
    return catalogue;
}

// The keys must match those in S.cpp character for character, since a mismatch raises no error and
// merely brings back the English text. Entries with "%1" need the same placeholder in the
// translation, because the getter fills in the number after the lookup: "%1 分钟前" with 5 becomes "5
// 分钟前". The placeholder may stand wherever the Chinese word order wants it.
const MessageCatalogue& MessageCatalogue::chinese()
{
    // Built once at the first call, like the English table, and handed out by reference for as
    // long as the process runs. A new text needs an entry here and in english(), under the key its
    // getter in S uses.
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
            {QStringLiteral("Network blocked: the proxy stopped without removing its block, so nothing "
                            "reaches the network"),
                QStringLiteral("网络已阻断：代理已停止，但它的阻断仍在，网络不通")},
            {QStringLiteral("Restore network"), QStringLiteral("恢复网络")},
            {QStringLiteral("Restoring…"), QStringLiteral("正在恢复…")},
            {QStringLiteral("Removes the stopped proxy's block with the administrator password"),
                QStringLiteral("用管理员密码解除已停止的代理留下的阻断")},
            {QStringLiteral("setting"), QStringLiteral("设置")},
            {QStringLiteral("Latency: TCP connect + TLS handshake"), QStringLiteral("延迟：TCP 连接 + TLS 握手")},
            {QStringLiteral("Test"), QStringLiteral("测速")},
            {QStringLiteral("Testing"), QStringLiteral("测速中")},
            {QStringLiteral("Not tested while connected: the test would go through the tunnel"),
                QStringLiteral("连接时不测速：测速会经过隧道")},
            {QStringLiteral("Timeout"), QStringLiteral("超时")},
            {QStringLiteral("Failed"), QStringLiteral("失败")},
            {QStringLiteral("fastest"), QStringLiteral("最快")},
            {QStringLiteral("under 1 min ago"), QStringLiteral("不到 1 分钟前")},
            {QStringLiteral("%1 min ago"), QStringLiteral("%1 分钟前")},
            {QStringLiteral("%1 h ago"), QStringLiteral("%1 小时前")},
            {QStringLiteral("%1 milliseconds"), QStringLiteral("%1 毫秒")},
            {QStringLiteral("Start at login"), QStringLiteral("登录时启动")},
            {QStringLiteral("Connect on start"), QStringLiteral("启动后自动连接")},
            {QStringLiteral("Not connected on start: no administrator password is stored yet; connect once by hand"),
                QStringLiteral("启动时未连接：尚未保存管理员密码，请先手动连接一次")},
            {QStringLiteral("Not connected on start: no route to the node within 60 s"),
                QStringLiteral("启动时未连接：60 秒内没有到节点的路由")},
            {QStringLiteral("Not connected on start: no node has been connected yet"),
                QStringLiteral("启动时未连接：还没有连接过任何节点")},
        });
    return catalogue;
}
