/*
 * Resolves locale names to catalogues and remembers which are registered and which locale is
 * current. One matching rule, verifiedLocale(), serves both sides: initializeMessages() applies it
 * to the built-in catalogues, registered() to the names already registered. A name must therefore
 * be initialised before a lookup can find it. Both pieces of state are function-local statics
 * shared by the whole process.
 */
#include "i18n/MessageRegistry.h"

#include "i18n/MessageCatalogue.h"

#include <QHash>

namespace
{
    // Registered catalogues live as long as the process; the names map to the two static ones.
    QHash<QString, const MessageCatalogue*>& available()
    {
        static QHash<QString, const MessageCatalogue*> catalogues;
        return catalogues;
    }

    QString& currentLocale()
    {
        static QString locale;
        return locale;
    }
}

bool MessageRegistry::initializeMessages(const QString& localeName)
{
    // For "zh_CN" the full name has no catalogue, so the short form "zh" is what matches and is
    // registered.
    const auto matched = verifiedLocale(localeName, [](const QString& name) { return _findExact(name) != nullptr; });
    if (!matched) {
        return false;
    }
    // A repeated load of the same language skips this and still reports success.
    if (!isRegistered(*matched)) {
        const QString canonical = canonicalizedLocale(*matched);
        if (const MessageCatalogue* catalogue = _findGeneratedMessagesFor(canonical)) {
            available().insert(*matched, catalogue);
            available().insert(canonical, catalogue);
        }
    }
    return true;
}

const MessageCatalogue* MessageRegistry::_findExact(const QString& localeName)
{
    if (localeName == QLatin1String("en")) {
        return &MessageCatalogue::english();
    }
    if (localeName == QLatin1String("zh")) {
        return &MessageCatalogue::chinese();
    }
    return nullptr;
}

bool MessageRegistry::_messagesExistFor(const QString& localeName)
{
    // An exception during the check counts as "no such catalogue".
    try {
        return _findExact(localeName) != nullptr;
    } catch (...) {
        return false;
    }
}

const MessageCatalogue* MessageRegistry::_findGeneratedMessagesFor(const QString& localeName)
{
    const auto matched = verifiedLocale(localeName, &MessageRegistry::_messagesExistFor);
    return matched ? _findExact(*matched) : nullptr;
}

QString MessageRegistry::canonicalizedLocale(const QString& localeName)
{
    // The shortest language_COUNTRY name, such as "zh_CN", has five characters; this also keeps
    // the index 3 below in range.
    if (localeName.size() < 5) {
        return localeName;
    }
    // Two- or three-letter languages; anything else is not a language_COUNTRY name.
    qsizetype separator = 2;
    if (localeName[separator] != QLatin1Char('-') && localeName[separator] != QLatin1Char('_')) {
        separator = 3;
        if (localeName[separator] != QLatin1Char('-') && localeName[separator] != QLatin1Char('_')) {
            return localeName;
        }
    }
    const QString language = localeName.left(separator);
    QString region = localeName.mid(separator + 1);
    // Longer rests keep their case, so "zh-Hans" becomes "zh_Hans", not "zh_HANS".
    if (region.size() <= 3) {
        region = region.toUpper();
    }
    return language + QLatin1Char('_') + region;
}

QString MessageRegistry::shortLocale(const QString& localeName)
{
    if (localeName.size() < 2) {
        return localeName;
    }
    return localeName.left(2).toLower();
}

std::optional<QString> MessageRegistry::verifiedLocale(
    const QString& localeName, const std::function<bool(const QString&)>& exists)
{
    // The order matters: an exact name wins over the two derived ones.
    for (const QString& candidate : {localeName, canonicalizedLocale(localeName), shortLocale(localeName)}) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

const MessageCatalogue* MessageRegistry::registered(const QString& localeName)
{
    const auto matched = verifiedLocale(localeName, &MessageRegistry::isRegistered);
    // The matched name is a registered key, so value() finds its pointer.
    return matched ? available().value(*matched) : nullptr;
}

bool MessageRegistry::isRegistered(const QString& localeName)
{
    return available().contains(localeName);
}

QString MessageRegistry::messageLocale()
{
    return currentLocale();
}

void MessageRegistry::setMessageLocale(const QString& localeName)
{
    currentLocale() = localeName;
}

void MessageRegistry::resetForTesting()
{
    // Only the registrations go; the catalogues themselves remain and can be registered again.
    available().clear();
    currentLocale().clear();
}
