#pragma once

#include <QString>

#include <functional>
#include <optional>

class MessageCatalogue;

// The process-wide message registry: which catalogues are available for lookups, under which
// names, and the message locale the getters of S read.
class MessageRegistry final
{
public:
    MessageRegistry() = delete;

    // Makes the catalogue matching the locale name available for lookups; false when none matches,
    // and then nothing is registered.
    static bool initializeMessages(const QString& localeName);
    // The "en" or "zh" catalogue for exactly those names, none for any other.
    static const MessageCatalogue* _findExact(const QString& localeName);
    static bool _messagesExistFor(const QString& localeName);
    // The catalogue matching the name by the matching rule, or none.
    static const MessageCatalogue* _findGeneratedMessagesFor(const QString& localeName);

    // Language and upper-case country joined by "_" ("zh-cn" -> "zh_CN"); names too short to carry
    // a country are kept as they are.
    static QString canonicalizedLocale(const QString& localeName);
    // The first two characters in lower case.
    static QString shortLocale(const QString& localeName);
    // The name itself, else its canonical form, else its short form, whichever exists first.
    static std::optional<QString> verifiedLocale(
        const QString& localeName, const std::function<bool(const QString&)>& exists);

    // The registered catalogue that matches the name, if any.
    static const MessageCatalogue* registered(const QString& localeName);
    static bool isRegistered(const QString& localeName);

    // The locale the getters of S look their texts up in; empty until the first load.
    static QString messageLocale();
    static void setMessageLocale(const QString& localeName);

    static void resetForTesting();
};
