/*
 * Builds and names locales in one normalised form, so that equality and catalogue matching work on
 * current codes. The constructor passes language and country through the two normalising functions
 * and keeps the script as given. Fields assigned later are not normalised again.
 */
#include "i18n/AppLocale.h"

#include <QHash>
#include <QLocale>

AppLocale::AppLocale(const QString& language, std::optional<QString> country, const QString& script)
    : languageCode(normalizedLanguage(language))
    , scriptCode(script)
    , countryCode(country ? std::optional<QString>(normalizedCountry(*country)) : std::nullopt)
{
}

AppLocale AppLocale::fromQLocale(const QLocale& locale)
{
    const QString language = QLocale::languageToCode(locale.language());
    // AnyTerritory leaves the country absent instead of storing an empty one.
    if (locale.territory() == QLocale::AnyTerritory) {
        return AppLocale(language);
    }
    return AppLocale(language, QLocale::territoryToCode(locale.territory()));
}

QString AppLocale::toString() const
{
    QString name = languageCode;
    if (!scriptCode.isEmpty()) {
        name += QLatin1Char('_') + scriptCode;
    }
    // An empty country adds no separator, so it reads the same here as an absent one;
    // S::localeNameFor tells them apart.
    if (countryCode && !countryCode->isEmpty()) {
        name += QLatin1Char('_') + *countryCode;
    }
    return name;
}

QString AppLocale::normalizedLanguage(const QString& code)
{
    // Qt knows the withdrawn ISO 639 codes ("iw", "in", "ji", ...) and maps them to the language
    // whose current code it then yields.
    const QLocale::Language language = QLocale::codeToLanguage(code, QLocale::AnyLanguageCode);
    // A code that Qt can't map is kept as it is instead of being lost.
    if (language == QLocale::AnyLanguage || language == QLocale::C) {
        return code;
    }
    const QString current = QLocale::languageToCode(language, QLocale::ISO639Part1);
    // The two-letter code is preferred; a language without one, such as Filipino, gets its longer
    // code.
    return current.isEmpty() ? QLocale::languageToCode(language) : current;
}

QString AppLocale::normalizedCountry(const QString& code)
{
    // Country codes withdrawn from ISO 3166 and their successors.
    static const QHash<QString, QString> replaced{
        {QStringLiteral("BU"), QStringLiteral("MM")},
        {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")},
        {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")},
        {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    // The match is case-sensitive: "DD" becomes "DE", while "dd" and unlisted codes come back
    // unchanged.
    return replaced.value(code, code);
}
