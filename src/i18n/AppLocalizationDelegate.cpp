/*
 * Decides which languages the application offers; because only language codes are compared, a
 * locale such as "zh_TW" is supported through "zh".
 */
#include "i18n/AppLocalizationDelegate.h"

const QList<AppLocale>& AppLocalizationDelegate::supportedLocales()
{
    static const QList<AppLocale> locales{AppLocale("en"), AppLocale("zh")};
    return locales;
}

bool AppLocalizationDelegate::isSupported(const AppLocale& locale) const
{
    for (const AppLocale& supported : supportedLocales()) {
        if (supported.languageCode == locale.languageCode) {
            return true;
        }
    }
    return false;
}
