#pragma once

#include "i18n/AppLocale.h"
#include "proxy/CoreController.h"
#include "settings/CredentialStore.h"
#include "ui/HomePage.h"
#include "ui/Routes.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class BlockBanner;
class ConnectOnStart;
class MessageOverlay;
class SystemTray;
class TrayFacility;
class WakeNotifier;

class Messenger;
class NodeBloc;
class QStackedWidget;
class QTranslator;
class QWidget;
class WindowController;
struct NodeState;

// The root of the user interface: owns the node store, applies the state's language, and keeps
// the window's navigation stack of screens with the message overlay over all of them.
class MyApp final : public QObject
{
    Q_OBJECT

public:
    static constexpr auto title = "Vantrel Desktop";
    static constexpr auto settingRoute = Routes::setting;
    static constexpr auto serverListRoute = Routes::serverList;

    // The tray facility and the platform's secure store, wired by main(), serve every node list
    // page; the store is kept for the root's life.
    MyApp(QWidget* window, WindowController* windowController, TrayFacility& trayFacility,
        std::unique_ptr<CredentialStore> credentials, QObject* parent = nullptr);

    NodeBloc& bloc() const { return *m_bloc; }
    MessageOverlay& overlay() const { return *m_overlay; }
    // The strip above every screen while a dead core's block keeps the machine offline.
    BlockBanner& blockBanner() const { return *m_blockBanner; }
    Messenger& messenger() const;
    QWidget* window() const { return m_window; }
    WindowController* windowController() const { return m_windowController; }

    // Pushes the route's screen above the current one; nothing is ever popped. False for a route
    // the client does not know.
    bool pushNamed(const QString& route);
    QStackedWidget* navigator() const { return m_navigator; }
    QWidget* currentScreen() const;

    // Stops the core, then ends the process with 0: the newest tray's exit action.
    void exitSession();

    // What page 1 of every main page is built from.
    const HomePage::PageFactory& nodeListPage() const { return m_nodeListPage; }

    // The locale the shell was last built with: "en" or "zh".
    AppLocale locale() const { return m_locale.value_or(AppLocale("zh")); }

Q_SIGNALS:
    // The shell's locale changed and S answers in the new language.
    void localeChanged();

private:
    Q_DISABLE_COPY_MOVE(MyApp)

    void build(const NodeState& state);
    QWidget* buildNodeListPage(QWidget* parent);
    // Opens the administrator password prompt over the window.
    CoreController::OpenPrompt passwordPrompt() const;
    void push(QWidget* screen);

    QPointer<QWidget> m_window;
    WindowController* m_windowController;
    NodeBloc* m_bloc;
    QStackedWidget* m_navigator;
    MessageOverlay* m_overlay;
    HomePage::PageFactory m_nodeListPage;
    std::optional<AppLocale> m_locale;
    // The toolkit's own texts (a field's context menu, standard buttons) in the shell's language.
    QTranslator* m_toolkitTexts;
    // One tray icon and one credential store for the process; every node list page uses them.
    TrayFacility& m_trayFacility;
    std::unique_ptr<CredentialStore> m_credentials;
    QPointer<SystemTray> m_newestTray;
    BlockBanner* m_blockBanner;
    // The tray of the controller that found the block last: its close lifts it.
    QPointer<SystemTray> m_blockLifter;
    // The stop command ends every page's core: a stop from any page is this client's own.
    CoreController::StopCount m_stopsSent = std::make_shared<quint64>(0);
    // Says when the machine woke, for every node list page's controller.
    WakeNotifier* m_wake = nullptr;
    // Made with the first node list page, whose switch it runs once; it outlives later pages.
    ConnectOnStart* m_connectOnStart = nullptr;
};
