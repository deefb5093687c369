#pragma once

#include "i18n/AppLocale.h"
#include "i18n/S.h"

#include <QList>

// Loads S for the application's locale; the root asks it whenever the state's language changes.
class AppLocalizationDelegate final
{
public:
    // "en", then "zh", language codes only.
    static const QList<AppLocale>& supportedLocales();

    // True when the locale's language is that of a supported locale; script and country are ignored.
    bool isSupported(const AppLocale& locale) const;
    S load(const AppLocale& locale) const { return S::load(locale); }
    // A change of locale, not of delegate, is what loads S again.
    bool shouldReload(const AppLocalizationDelegate&) const { return false; }
};
