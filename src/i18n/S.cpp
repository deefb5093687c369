/*
 * Gives each interface text a getter and loads the language they answer in. load() turns a locale
 * into a name, registers its catalogue and then sets the message locale; every getter goes through
 * lookup(), which reads that state anew at each call. An S obtained earlier therefore follows a
 * later load. Without a matching catalogue the getters return English.
 */
#include "i18n/S.h"

#include "i18n/AppLocale.h"
#include "i18n/MessageCatalogue.h"
#include "i18n/MessageRegistry.h"

#include <QLocale>

#include <stdexcept>

namespace
{
    // Separates "nothing loaded yet" from a load that matched no catalogue; of() and maybeOf()
    // depend on it.
    bool s_loaded = false;
}

QString S::close() const
{
    return lookup(QStringLiteral("close"));
}

QString S::exit() const
{
    return lookup(QStringLiteral("exit"));
}

QString S::launch() const
{
    return lookup(QStringLiteral("launch"));
}

QString S::node() const
{
    return lookup(QStringLiteral("node"));
}

QString S::setting() const
{
    return lookup(QStringLiteral("setting"));
}

QString S::connected() const
{
    return lookup(QStringLiteral("Connected"));
}

QString S::notConnected() const
{
    return lookup(QStringLiteral("Not connected"));
}

QString S::reconnecting() const
{
    return lookup(QStringLiteral("Reconnecting"));
}

QString S::networkBlocked() const
{
    return lookup(QStringLiteral("Network blocked: the proxy stopped; choose close to restore it"));
}

QString S::blockedBanner() const
{
    return lookup(QStringLiteral("Network blocked: the proxy stopped without removing its block, so nothing "
                                 "reaches the network"));
}

QString S::restoreNetwork() const
{
    return lookup(QStringLiteral("Restore network"));
}

QString S::restoringNetwork() const
{
    return lookup(QStringLiteral("Restoring…"));
}

QString S::restoreNetworkHow() const
{
    return lookup(QStringLiteral("Removes the stopped proxy's block with the administrator password"));
}

QString S::latencyCaption() const
{
    return lookup(QStringLiteral("Latency: TCP connect + TLS handshake"));
}

QString S::latencyTest() const
{
    return lookup(QStringLiteral("Test"));
}

QString S::latencyTesting() const
{
    return lookup(QStringLiteral("Testing"));
}

QString S::latencyPausedWhileConnected() const
{
    return lookup(QStringLiteral("Not tested while connected: the test would go through the tunnel"));
}

QString S::latencyTimeout() const
{
    return lookup(QStringLiteral("Timeout"));
}

QString S::latencyFailed() const
{
    return lookup(QStringLiteral("Failed"));
}

QString S::latencyFastest() const
{
    return lookup(QStringLiteral("fastest"));
}

QString S::latencyAge(int minutes) const
{
    // Zero and negative ages both end up here.
    if (minutes < 1) {
        return lookup(QStringLiteral("under 1 min ago"));
    }
    if (minutes < 60) {
        return lookup(QStringLiteral("%1 min ago")).arg(minutes);
    }
    // Whole hours, rounded down: 59 minutes stay "59 min ago", 60 give "1 h ago" and 125 give "2 h
    // ago".
    return lookup(QStringLiteral("%1 h ago")).arg(minutes / 60);
}

QString S::latencySpoken(int ms) const
{
    return lookup(QStringLiteral("%1 milliseconds")).arg(ms);
}

QString S::startAtLogin() const
{
    return lookup(QStringLiteral("Start at login"));
}

QString S::connectOnStart() const
{
    return lookup(QStringLiteral("Connect on start"));
}

QString S::connectOnStartNoPassword() const
{
    return lookup(
        QStringLiteral("Not connected on start: no administrator password is stored yet; connect once by hand"));
}

QString S::connectOnStartNoRoute() const
{
    return lookup(QStringLiteral("Not connected on start: no route to the node within 60 s"));
}

QString S::connectOnStartNoNode() const
{
    return lookup(QStringLiteral("Not connected on start: no node has been connected yet"));
}

S S::load(const AppLocale& locale)
{
    const QString localeName = MessageRegistry::canonicalizedLocale(localeNameFor(locale));
    // The result is not needed: for "fr" nothing is registered, lookups find no catalogue, and the
    // texts stay English.
    MessageRegistry::initializeMessages(localeName);
    // The canonical name, not the catalogue's: lookups match it to the catalogue again.
    MessageRegistry::setMessageLocale(localeName);
    s_loaded = true;
    return S();
}

S S::load(const QLocale& locale)
{
    return load(AppLocale::fromQLocale(locale));
}

S S::of()
{
    // Stricter than current(), which hands out an S even before the first load.
    if (!s_loaded) {
        throw std::logic_error("No instance of S was loaded; load the localization first");
    }
    return S();
}

std::optional<S> S::maybeOf()
{
    return s_loaded ? std::optional<S>(S()) : std::nullopt;
}

QString S::localeNameFor(const AppLocale& locale)
{
    // An empty country drops the script as well: "zh" with script "Hans" gives "zh" here, but
    // "zh_Hans" when the country is absent.
    if (locale.countryCode && locale.countryCode->isEmpty()) {
        return locale.languageCode;
    }
    return locale.toString();
}

void S::resetForTesting()
{
    s_loaded = false;
    // Clears the registry along with the flag, so that the next test doesn't inherit a language.
    MessageRegistry::resetForTesting();
}

// With message locale "zh_CN", the registry falls back to the registered "zh", and "node" comes
// out as "节点".
QString S::lookup(const QString& key)
{
    // The default text of every key is its English text, which is the key itself.
    const MessageCatalogue* catalogue = MessageRegistry::registered(MessageRegistry::messageLocale());
    // Covers both an empty message locale before the first load and a language without a
    // catalogue.
    if (!catalogue) {
        return key;
    }
    // A catalogue that lacks the key also falls back to English, text by text.
    return catalogue->lookup(key).value_or(key);
}
