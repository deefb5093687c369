/*
 * Caches the Preferences pointer on the first init() and uses it to read and save the language
 * code.
 */
#include "settings/SPUtils.h"

#include "settings/PrefKeys.h"
#include "settings/Preferences.h"

Preferences* SPUtils::s_handle = nullptr;

QCoro::Task<Preferences*> SPUtils::init()
{
    if (!s_handle) {
        s_handle = co_await Preferences::obtain();
    }
    co_return s_handle;
}

void SPUtils::saveLocale(const QString& code)
{
    if (s_handle) {
        s_handle->setString(PrefKeys::keyLocale, code);
    }
}

QString SPUtils::getLocale()
{
    if (!s_handle) {
        return QStringLiteral("zh");
    }
    return s_handle->getString(PrefKeys::keyLocale).value_or(QStringLiteral("zh"));
}

void SPUtils::resetForTesting()
{
    // Drops only the pointer. Preferences::resetForTesting() destroys the object behind it, so the
    // two resets belong together.
    s_handle = nullptr;
}
