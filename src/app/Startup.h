#pragma once

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <memory>

class CredentialStore;
class FileCopier;
class MyApp;
class QWidget;
class TrayFacility;
class WindowController;

// Prepares the platform facilities, starts the installer and brings up the window and the root.
class Startup final : public QObject
{
    Q_OBJECT

public:
    static constexpr int windowWidth = 800;
    static constexpr int windowHeight = 600;
    // The longest that work held for the first frame waits when no frame comes.
    static constexpr int firstFrameAtMost = 2000;

    // The platform's parts as main() wires them: the tray icon, the secure store the root keeps,
    // and the installer's copier.
    Startup(TrayFacility& trayFacility, std::unique_ptr<CredentialStore> credentials,
        std::shared_ptr<const FileCopier> copier);
    ~Startup() override;

    // With --hidden the window stays hidden once a tray host is there to bring it back, and shows
    // when none appears in time. Set before run().
    void setStartHidden(bool hidden) { m_startHidden = hidden; }

    QCoro::Task<> run();
    // The installer started by run(); it runs by itself whether or not anyone awaits this.
    QCoro::Task<> takeInstaller() { return std::move(m_installer); }
    // At exit: lets an installer that is copying or setting the core's permission finish, for at
    // most the limit, so the exit cuts neither off and leaves no task of it suspended.
    void finishInstaller(std::chrono::milliseconds limit);

    QWidget* window() const { return m_window.get(); }
    WindowController* windowController() const { return m_controller; }
    MyApp* root() const { return m_root; }

Q_SIGNALS:
    void firstFrame();
    // The root exists: root() answers from now on.
    void rootBuilt();
    void installerFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Q_DISABLE_COPY_MOVE(Startup)

    QCoro::Task<> showUnlessTray();

    TrayFacility& m_trayFacility;
    std::unique_ptr<CredentialStore> m_credentials;
    std::shared_ptr<const FileCopier> m_copier;
    QCoro::Task<> m_installer;
    bool m_installerRunning = false;
    std::unique_ptr<QWidget> m_window;
    WindowController* m_controller = nullptr;
    MyApp* m_root = nullptr;
    bool m_painted = false;
    bool m_startHidden = false;
};
