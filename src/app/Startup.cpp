#include "app/Startup.h"

#include "app/AppBlocObserver.h"
#include "app/HiddenStart.h"
#include "app/InitBeforeLaunch.h"
#include "app/MyApp.h"
#include "base/Console.h"
#include "base/Tasks.h"
#include "desktop/FirstFrame.h"
#include "desktop/MessageOverlay.h"
#include "desktop/Notifications.h"
#include "desktop/WindowController.h"
#include "settings/CoreInstall.h"
#include "settings/CredentialStore.h"
#include "settings/Autostart.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Resources.h"
#include "settings/SPUtils.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QIcon>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

Startup::Startup(TrayFacility& trayFacility, std::unique_ptr<CredentialStore> credentials,
    std::shared_ptr<const FileCopier> copier)
    : m_trayFacility(trayFacility)
    , m_credentials(std::move(credentials))
    , m_copier(std::move(copier))
{
}

Startup::~Startup() = default;

QCoro::Task<> Startup::run()
{
    // Whatever the process creates (configuration, preferences, the database) holds node passwords:
    // closed to other users from the start, before any file exists.
    ::umask(S_IRWXG | S_IRWXO);

    // What the first frame does not need waits for it; a window that is never painted (no display
    // that exposes it) still gets it after a moment.
    FirstFrame::hold();
    QTimer::singleShot(firstFrameAtMost, this, &FirstFrame::release);
    // The panel's and the task list's icon; the frame itself does not show it.
    FirstFrame::later(this, [] {
        QApplication::setWindowIcon(QIcon(Resources::path(QStringLiteral("assets/images/app_icon.png"))));
    });

    Notifications::setup(QStringLiteral("Vantrel_Macos"));

    m_installerRunning = true;
    m_installer = [](QPointer<Startup> self, std::shared_ptr<const FileCopier> copier) -> QCoro::Task<> {
        // Ended however this ends, a start-up dropped halfway included: a core run never waits
        // for an install that no longer runs.
        CoreInstall::instance().begin();
        const auto ended = qScopeGuard([] { CoreInstall::instance().end(); });
        co_await InitBeforeLaunch(std::move(copier)).platformInit();
        if (self) {
            self->m_installerRunning = false;
            Q_EMIT self->installerFinished();
        }
    }(this, m_copier);

    // The root's first build must read the stored language, so it waits for this below.
    QCoro::Task<Preferences*> preferences = SPUtils::init();

    m_window = std::make_unique<QWidget>();
    m_window->installEventFilter(this);
    m_controller = new WindowController(m_window.get(), this);
    m_controller->setPreventClose(true);
    m_controller->setMinimizable(true);

    BlocObserver::install(std::make_shared<AppBlocObserver>());

    m_controller->waitUntilReadyToShow(QSize(windowWidth, windowHeight), true, [this] {
        Console::print(QStringLiteral("waitUntilReadyToShow"));
        if (m_startHidden) {
            fireAndForget(showUnlessTray());
            return;
        }
        m_controller->focus();
    });

    MessageOverlay::setDefaults(MessageOverlay::Style{});

    Preferences* loaded = co_await preferences;
    // An entry of an earlier run names the program as it lay then; it follows this one.
    if (loaded->getString(QString::fromLatin1(PrefKeys::startAtLogin)) == QStringLiteral("true")) {
        if (const QString problem = Autostart::enable(); !problem.isEmpty()) {
            Console::print(problem);
        }
    }
    m_root = new MyApp(m_window.get(), m_controller, m_trayFacility, std::move(m_credentials), this);
    Q_EMIT rootBuilt();
}

QCoro::Task<> Startup::showUnlessTray()
{
    const QPointer<Startup> self(this);
    const bool tray = co_await HiddenStart::trayHostAppears();
    if (!self) {
        co_return;
    }
    if (tray) {
        Console::print(QStringLiteral("started hidden: the tray icon brings the window back"));
        co_return;
    }
    // A hidden window with no tray to bring it back would leave the client unreachable.
    Console::print(QStringLiteral("no tray appeared within 5 s: showing the window"));
    m_controller->focus();
}

void Startup::finishInstaller(std::chrono::milliseconds limit)
{
    // Held for the first frame, it has written nothing yet and never will.
    if (!m_installerRunning || FirstFrame::held()) {
        return;
    }
    QEventLoop loop;
    connect(this, &Startup::installerFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
}

bool Startup::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window.get() && event->type() == QEvent::Paint && !m_painted) {
        m_painted = true;
        Q_EMIT firstFrame();
        // After this frame is on the screen, not inside its paint.
        QTimer::singleShot(0, this, &FirstFrame::release);
    }
    return QObject::eventFilter(watched, event);
}
