#include "app/MyApp.h"

#include "base/Tasks.h"
#include "desktop/FirstFrame.h"
#include "desktop/Login1WakeNotifier.h"
#include "desktop/MessageOverlay.h"
#include "desktop/Notifications.h"
#include "desktop/WindowController.h"
#include "i18n/AppLocalizationDelegate.h"
#include "proxy/CoreController.h"
#include "settings/CredentialStore.h"
#include "settings/SPUtils.h"
#include "state/NodeBloc.h"
#include "ui/BlockBanner.h"
#include "ui/ConnectOnStart.h"
#include "ui/CustomDialog.h"
#include "ui/LazyPage.h"
#include "ui/NodelistPage.h"
#include "ui/SystemTray.h"
#include "ui/Theme.h"

#include <QAccessible>
#include <QApplication>
#include <QDebug>
#include <QTimer>
#include <QLibraryInfo>
#include <QStackedWidget>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWidget>

namespace
{
    void applyTheme(QWidget* window)
    {
        QFont font = QApplication::font();
        font.setFamilies(Theme::fontFamilies());
        QApplication::setFont(font);

        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Highlight, Theme::primary);
        palette.setColor(QPalette::HighlightedText, Qt::white);
        palette.setColor(QPalette::Window, Theme::background);
        palette.setColor(QPalette::Base, Qt::white);
        QApplication::setPalette(palette);
        window->setPalette(palette);
        window->setFont(font);
    }

}

MyApp::MyApp(QWidget* window, WindowController* windowController, TrayFacility& trayFacility,
    std::unique_ptr<CredentialStore> credentials, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_windowController(windowController)
    , m_bloc(new NodeBloc(this))
    , m_navigator(new QStackedWidget(window))
    , m_toolkitTexts(new QTranslator(this))
    , m_trayFacility(trayFacility)
    , m_credentials(std::make_unique<RememberingCredentialStore>(std::move(credentials)))
{
    m_nodeListPage = [this](QWidget* parent) { return buildNodeListPage(parent); };

    window->setWindowTitle(QString::fromLatin1(title));
    window->setAccessibleName(QString::fromLatin1(title));
    applyTheme(window);

    // Above every screen, so that whichever shows, a block is seen with its way out.
    m_blockBanner = new BlockBanner(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_blockBanner);
    layout->addWidget(m_navigator);
    connect(m_blockBanner, &BlockBanner::liftRequested, this, [this] {
        if (m_blockLifter) {
            fireAndForget(m_blockLifter->closeAction());
        } else {
            m_blockBanner->liftEnded();
        }
    });
    connect(this, &MyApp::localeChanged, m_blockBanner, &BlockBanner::showTexts);

    // Created after the navigator, so it lies over every screen pushed later.
    m_overlay = new MessageOverlay(window);
    m_overlay->setObjectName(QStringLiteral("messageOverlay"));
    // Screen readers read the message shown and are told when it changes.
    connect(
        m_overlay, &MessageOverlay::shown, m_overlay, [overlay = m_overlay](MessageOverlay::Kind, const QString& text) {
            overlay->setAccessibleName(text);
            QAccessibleEvent alert(overlay, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        });
    connect(
        m_overlay, &MessageOverlay::dismissed, m_overlay, [overlay = m_overlay] { overlay->setAccessibleName({}); });

    // The locale is applied before any screen redraws from the same state: this connection comes
    // first.
    connect(m_bloc, &NodeBloc::stateEmitted, this, &MyApp::build);
    build(m_bloc->state());

    pushNamed(QString::fromLatin1(settingRoute));
}

// Page 1 of every main page: the node list with its own core controller and tray. The controller
// and the tray work from the start; the page's widgets are made when it first shows, or when
// connect-on-start switches, so a window that opens on the settings page does not pay for them.
QWidget* MyApp::buildNodeListPage(QWidget* parent)
{
    if (!m_wake) {
        // Made with the first node list page, after the first frame: the system bus can wait.
        m_wake = new Login1WakeNotifier(this);
    }
    auto* controller = new CoreController(*m_bloc, *m_overlay, *m_credentials, passwordPrompt());
    controller->shareStopCount(m_stopsSent);
    auto* tray = new SystemTray(m_trayFacility, *m_bloc, [controller] { return controller->stopAndOpen(); });
    auto* holder = new LazyPage(
        [this, controller](QWidget* parent) -> QWidget* {
            auto* page = new NodelistPage(
                *m_bloc, *m_overlay, [controller] { return controller->_switchNode(); }, parent);
            page->setReconnecting(controller->isReconnecting());
            connect(controller, &CoreController::reconnectingChanged, page, &NodelistPage::setReconnecting);
            connect(page, &NodelistPage::switchFinished, this,
                [](const Notification& notification) { notification.show(); });
            return page;
        },
        parent);
    holder->setObjectName(QStringLiteral("nodeListHolder"));
    controller->setParent(holder);
    tray->setParent(holder);
    m_newestTray = tray;

    connect(controller, &CoreController::trayStateChanged, tray, &SystemTray::_buildTray);
    connect(controller, &CoreController::blockedChanged, tray, &SystemTray::setBlocked);
    // The window says it too, with its own way out: a desktop may have no tray host at all.
    connect(controller, &CoreController::blockedChanged, this, [this, lifter = QPointer<SystemTray>(tray)](bool blocked) {
        if (blocked) {
            m_blockLifter = lifter;
        }
        m_blockBanner->setBlocked(blocked);
    });
    connect(tray, &SystemTray::closeFinished, m_blockBanner, &BlockBanner::liftEnded);
    connect(controller, &CoreController::reconnectingChanged, tray, &SystemTray::setReconnecting);
    connect(tray, &SystemTray::launchRequested, controller,
        [controller] { fireAndForget(controller->_vantrelStartBefore()); });
    connect(tray, &SystemTray::settingsRequested, this,
        SystemTray::settingsOpener(*m_windowController, [this](const QString& route) { pushNamed(route); }));
    connect(tray, &SystemTray::closeFinished, this,
        [](bool stopped) { stopped ? vantrelCloseSuccessNotification() : vantrelCloseFailedNotification(); });
    // exit(), not quit(): quit() asks the windows to close, which prevent-close refuses.
    connect(tray, &SystemTray::exitRequested, this, [](int code) { QCoreApplication::exit(code); });
    // Once the page sits in the window: the tray is set up for the connection the store holds now.
    QTimer::singleShot(0, tray, [this, tray] {
        tray->_initSystemTray();
        tray->_buildTray(m_bloc->state().connectStatus);
    });
    // A machine that wakes may have lost its tunnel while it slept: the screens check it at once.
    connect(m_wake, &WakeNotifier::woken, controller, [controller] { fireAndForget(controller->checkTunnelNow()); });
    // A dead core of an earlier run may have left the machine offline. Asked a moment after the
    // page is up, on the controller's timer: a client that ends at once leaves no listing behind.
    QTimer::singleShot(
        std::chrono::seconds(1), controller, [controller] { fireAndForget(controller->checkForLeftBlock()); });
    if (!m_connectOnStart) {
        m_connectOnStart = new ConnectOnStart(*m_bloc, *m_credentials, *m_overlay, this);
        // The switch is the page's: its widgets are made for it if the page has not shown yet.
        connect(m_connectOnStart, &ConnectOnStart::switchWanted, holder,
            [holder] { fireAndForget(static_cast<NodelistPage*>(holder->content())->switchAction()); });
        fireAndForget(m_connectOnStart->run());
    }
    return holder;
}

CoreController::OpenPrompt MyApp::passwordPrompt() const
{
    return [window = m_window, overlay = m_overlay](
               std::function<void(QString)> onConfirm, std::function<void()> onCancel) {
        auto* dialog = new CustomDialog(
            QStringLiteral("开启vantrel"), QStringLiteral("确定"),
            [onConfirm](const QVariantMap& values) { onConfirm(values.value(QStringLiteral("passwd")).toString()); },
            onCancel, *overlay, window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    };
}

void MyApp::exitSession()
{
    // The session's end does not wait for the first frame: the tray's exit needs its page.
    FirstFrame::release();
    if (m_newestTray) {
        fireAndForget(m_newestTray->exitAction());
    } else {
        QCoreApplication::exit(0);
    }
}

Messenger& MyApp::messenger() const
{
    return *m_overlay;
}

bool MyApp::pushNamed(const QString& route)
{
    if (route == QLatin1String(settingRoute)) {
        push(new HomePage(*m_bloc, *m_overlay, *m_windowController, m_nodeListPage, m_navigator));
        return true;
    }
    if (route == QLatin1String(serverListRoute)) {
        push(m_nodeListPage(m_navigator));
        return true;
    }
    qWarning() << "unknown route" << route;
    return false;
}

QWidget* MyApp::currentScreen() const
{
    return m_navigator->currentWidget();
}

void MyApp::push(QWidget* screen)
{
    m_navigator->addWidget(screen);
    m_navigator->setCurrentWidget(screen);
}

void MyApp::build(const NodeState& state)
{
    // The stored language reaches the shell through the store, which saves and emits it; the
    // build after that sends the same code again and the store emits nothing more.
    const QString stored = SPUtils::getLocale();
    qDebug().noquote() << "获取本地存储的local---" + stored;
    if (!stored.isEmpty()) {
        m_bloc->add(ChangeLanguageEvent{stored});
    }

    const AppLocalizationDelegate delegate;
    AppLocale locale(state.local);
    if (!delegate.isSupported(locale)) {
        locale = AppLocalizationDelegate::supportedLocales().first();
    }
    if (locale == m_locale) {
        return;
    }
    m_locale = locale;
    delegate.load(locale);
    // English needs no catalogue; without Qt's translations installed the toolkit stays English.
    QCoreApplication::removeTranslator(m_toolkitTexts);
    if (m_toolkitTexts->load(QLocale(locale.languageCode), QStringLiteral("qtbase"), QStringLiteral("_"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(m_toolkitTexts);
    }
    if (m_window) {
        m_window->setLocale(QLocale(locale.languageCode));
    }
    Q_EMIT localeChanged();
}
