#include "desktop/QtTrayFacility.h"

#include <QCursor>
#include <QTimer>

#include <cstdio>

namespace
{
    // Said once per process: without a tray host the icon and its menu are not shown anywhere, and
    // the window's close button only hides the window.
    void reportMissingHostOnce()
    {
        static bool reported = false;
        if (reported || QSystemTrayIcon::isSystemTrayAvailable()) {
            return;
        }
        reported = true;
        std::fputs("no system tray on this desktop: the tray icon and its menu are not shown\n", stdout);
        std::fflush(stdout);
    }
}

QtTrayFacility::QtTrayFacility(QObject* parent)
    : QObject(parent)
{
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (m_handler) {
            // A copy: the handler may register another one while it runs.
            const EventHandler handler = m_handler;
            handler(eventName(reason));
        }
    });
}

QtTrayFacility::~QtTrayFacility()
{
    m_icon.setContextMenu(nullptr);
    delete m_built.data();
    delete m_attached.data();
}

void QtTrayFacility::initSystemTray(const QString& iconPath)
{
    reportMissingHostOnce();
    m_hidePending = false;
    m_icon.setIcon(QIcon(iconPath));
    m_icon.setToolTip(QString());
    m_icon.show();
}

void QtTrayFacility::destroy()
{
    if (!m_icon.isVisible() || m_hidePending) {
        return;
    }
    m_hidePending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_hidePending) {
            m_hidePending = false;
            m_icon.hide();
        }
    });
}

void QtTrayFacility::setImage(const QString& iconPath)
{
    m_icon.setIcon(QIcon(iconPath));
    m_icon.setToolTip(QString());
}

void QtTrayFacility::createContextMenu(const QList<TrayMenuItem>& items)
{
    if (m_built) {
        m_built->deleteLater();
    }
    auto* menu = new QMenu;
    for (const TrayMenuItem& item : items) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        action->setEnabled(item.enabled);
        connect(action, &QAction::triggered, action, [run = item.action] {
            if (run) {
                run();
            }
        });
    }
    m_built = menu;
}

void QtTrayFacility::setContextMenu()
{
    if (!m_built) {
        return;
    }
    QMenu* previous = m_attached;
    m_attached = m_built;
    m_built = nullptr;
    m_icon.setContextMenu(m_attached);
    // Later, not now: the old menu may be the one whose entry is being chosen.
    if (previous) {
        previous->deleteLater();
    }
}

void QtTrayFacility::popUpContextMenu()
{
#if defined(Q_OS_MACOS)
    // The menu bar opens an attached menu on any click itself; a second one would stack on it.
#else
    if (m_attached) {
        m_attached->popup(QCursor::pos());
    }
#endif
}

void QtTrayFacility::registerEventHandler(EventHandler handler)
{
    m_handler = std::move(handler);
}

QString QtTrayFacility::eventName(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        return QStringLiteral("click");
    case QSystemTrayIcon::DoubleClick:
        return QStringLiteral("double-click");
    case QSystemTrayIcon::MiddleClick:
        return QStringLiteral("middle-click");
    case QSystemTrayIcon::Context:
        return QStringLiteral("right-click");
    case QSystemTrayIcon::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}
