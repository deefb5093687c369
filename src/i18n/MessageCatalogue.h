#pragma once

#include <QHash>
#include <QString>

#include <optional>

// The texts of one language, by key.
class MessageCatalogue final
{
public:
    MessageCatalogue(QString localeName, QHash<QString, QString> messages);

    const QString& localeName() const { return m_localeName; }
    // The catalogue's text for the key, or nothing when it has none.
    std::optional<QString> lookup(const QString& key) const;

    // The two catalogues of the client.
    static const MessageCatalogue& english();
    static const MessageCatalogue& chinese();

private:
    QString m_localeName;
    QHash<QString, QString> m_messages;
};
