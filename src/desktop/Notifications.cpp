/*
 * Builds the application's notifications and routes them to one process-wide notifier. show()
 * prefers the test poster, then the installed notifier, and creates a FreedesktopNotifier when
 * there is none. The name, poster and notifier live in function-local statics, which are
 * constructed on first use and so do not depend on initialisation order between source files.
 */
#include "desktop/Notifications.h"

#include "desktop/FreedesktopNotifier.h"

namespace
{
    QString& name()
    {
        static QString value;
        return value;
    }

    Notifications::Poster& testPoster()
    {
        static Notifications::Poster poster;
        return poster;
    }

    std::unique_ptr<Notifier>& notifier()
    {
        static std::unique_ptr<Notifier> value;
        return value;
    }

    Notification make(const char* identifier, const QString& body, bool silent)
    {
        return {QString::fromLatin1(identifier), QStringLiteral("Vantrel"), QString(), body, silent};
    }
}

void Notification::show() const
{
    if (const auto& poster = testPoster()) {
        poster(*this);
        return;
    }
    std::unique_ptr<Notifier>& current = notifier();
    if (!current) {
        // Passes the function, not its result: the name is read for each notification, so a later
        // setup() still takes effect.
        current = std::make_unique<FreedesktopNotifier>(&Notifications::appName);
    }
    current->post(*this);
}

QString Notification::text() const
{
    // Subtitle "A" and body "B" give two lines; without a subtitle no empty line is left above the
    // body.
    return subtitle.isEmpty() ? body : subtitle + QLatin1Char('\n') + body;
}

void vantrelStartSuccessNotification()
{
    make("_vantrelStartNotification", QStringLiteral("代理已启动"), true).show();
}

void vantrelStartFailedNotification()
{
    // The same identifier as the success notification, so the latest outcome can take the place of
    // the one before.
    make("_vantrelStartNotification", QStringLiteral("代理启动失败"), true).show();
}

void vantrelCloseSuccessNotification()
{
    make("_vantrelCloseNotification", QStringLiteral("代理已关闭"), true).show();
}

void vantrelCloseFailedNotification()
{
    make("_vantrelCloseNotification", QStringLiteral("代理关闭失败"), true).show();
}

namespace Notifications
{
    void setup(const QString& appName)
    {
        name() = appName;
    }

    QString appName()
    {
        return name();
    }

    void install(std::unique_ptr<Notifier> value)
    {
        // Destroys the notifier held before; after a null value the next show() creates the
        // default one again.
        notifier() = std::move(value);
    }

    Notification switchSuccess()
    {
        return make("vantrelSwitchSuccessNotification", QStringLiteral("代理已经切换!"), false);
    }

    Notification switchFailed()
    {
        return make("vantrelSwitchFailedNotification", QStringLiteral("代理切换失败!"), false);
    }

    void setPosterForTesting(Poster poster)
    {
        // An empty poster ends the diversion, and show() goes to the notifier again.
        testPoster() = std::move(poster);
    }
}
