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

QtTrayFacility::QtTrayFacility(QObject* parent, bool panelOpensMenu)
    : QObject(parent)
    , m_panelOpensMenu(panelOpensMenu)
{
}

QtTrayFacility::~QtTrayFacility()
{
    if (m_icon) {
        m_icon->setContextMenu(nullptr);
    }
    delete m_menu;
}

QSystemTrayIcon& QtTrayFacility::icon()
{
    // Made when first used: making it asks the session bus whether a tray host is there, a round
    // trip the window's first frame need not wait for.
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (m_handler) {
                // A copy: the handler may register another one while it runs.
                const EventHandler handler = m_handler;
                handler(eventName(reason));
            }
        });
    }
    return *m_icon;
}

void QtTrayFacility::initSystemTray(const QString& iconPath)
{
    reportMissingHostOnce();
    m_hidePending = false;
    icon().setIcon(QIcon(iconPath));
    icon().show();
}

void QtTrayFacility::destroy()
{
    if (!m_icon || !m_icon->isVisible() || m_hidePending) {
        return;
    }
    m_hidePending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_hidePending) {
            m_hidePending = false;
            m_icon->hide();
        }
    });
}

void QtTrayFacility::setImage(const QString& iconPath)
{
    icon().setIcon(QIcon(iconPath));
}

void QtTrayFacility::setToolTip(const QString& text)
{
    icon().setToolTip(text);
}

void QtTrayFacility::createContextMenu(const QList<TrayMenuItem>& items)
{
    m_built = items;
    m_hasBuilt = true;
}

void QtTrayFacility::setContextMenu()
{
    if (!m_hasBuilt) {
        return;
    }
    m_hasBuilt = false;
    // Made with its first entries, not with the facility: a menu is a widget, and the first
    // widget of the process costs the window's first frame its set-up.
    if (!m_menu) {
        m_menu = new QMenu;
        m_menu->setAccessibleName(QStringLiteral("Vantrel"));
    }
    // Each removal and insertion tells a caching panel that the layout changed. The old actions go
    // later, not now: one of them may be the entry being chosen.
    for (QAction* old : m_menu->actions()) {
        m_menu->removeAction(old);
        old->deleteLater();
    }
    for (const TrayMenuItem& item : std::as_const(m_built)) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction* action = m_menu->addAction(item.label);
        action->setEnabled(item.enabled);
        connect(action, &QAction::triggered, action, [run = item.action] {
            if (run) {
                run();
            }
        });
    }
    m_built.clear();
    if (!m_attached) {
        m_attached = true;
        icon().setContextMenu(m_menu);
    }
}

void QtTrayFacility::popUpContextMenu()
{
    if (m_attached && !m_panelOpensMenu) {
        m_menu->popup(QCursor::pos());
    }
}

void QtTrayFacility::showMessage(const QString& title, const QString& body)
{
    icon().showMessage(title, body, icon().icon());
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
