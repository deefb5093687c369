#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>

// Controls the application's one window and reports its close and minimise requests to listeners.
class WindowController final : public QObject
{
    Q_OBJECT

public:
    explicit WindowController(QWidget* window, QObject* parent = nullptr);

    QWidget* window() const { return m_window; }

    // With prevent-close set, the window's close button only reports a close request.
    void setPreventClose(bool prevent);
    bool isPreventClose() const { return m_preventClose; }
    void setMinimizable(bool minimizable);

    // When the window is ready: out of full-screen, maximised or minimised state, resized, centred on
    // the primary display; then the callback runs.
    void waitUntilReadyToShow(QSize size, bool center, std::function<void()> ready);

    void focus();
    void hide();

Q_SIGNALS:
    void windowClose();
    void windowMinimize();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Q_DISABLE_COPY_MOVE(WindowController)

    QPointer<QWidget> m_window;
    bool m_preventClose = false;
};
