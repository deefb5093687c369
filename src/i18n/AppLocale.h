#pragma once

#include <QString>

#include <optional>

class QLocale;

// A language, with the script and country codes that were given. An absent country and an empty
// one differ in how the locale is named when messages are loaded. Deprecated codes are replaced by
// their current ones on construction, so "iw" compares equal to "he".
struct AppLocale
{
    QString languageCode;
    QString scriptCode;
    std::optional<QString> countryCode;

    AppLocale(const QString& language, std::optional<QString> country = std::nullopt, const QString& script = {});
    AppLocale(const char* language)
        : AppLocale(QString::fromLatin1(language))
    {
    }
    static AppLocale fromQLocale(const QLocale& locale);

    // The language followed by the script and country codes that are present, joined by "_".
    QString toString() const;

    bool operator==(const AppLocale&) const = default;

    static QString normalizedLanguage(const QString& code);
    static QString normalizedCountry(const QString& code);
};
