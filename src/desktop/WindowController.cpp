/*
 * Steers a single top-level window for the rest of the program and turns what the user does to it
 * into signals. The constructor installs an event filter on the widget, so close and minimise
 * events pass through here before the widget handles them. Both signals are queued, so a slot runs
 * from the event loop and not inside the event being handled.
 */
#include "desktop/WindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

WindowController::WindowController(QWidget* window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{
    m_window->installEventFilter(this);
}

void WindowController::setPreventClose(bool prevent)
{
    m_preventClose = prevent;
}

void WindowController::setMinimizable(bool minimizable)
{
    m_window->setWindowFlag(Qt::WindowMinimizeButtonHint, minimizable);
}

void WindowController::waitUntilReadyToShow(QSize size, bool center, std::function<void()> ready)
{
    // The zero timer defers the work to the event loop; with this as its context, it is dropped if
    // the controller is destroyed first.
    QTimer::singleShot(0, this, [this, size, center, ready = std::move(ready)] {
        if (!m_window) {
            return;
        }
        // The state is cleared first, so that size and position apply to a normal window.
        m_window->setWindowState(Qt::WindowNoState);
        m_window->resize(size);
        if (center) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                // The frame includes the title bar and borders, and move() places that same frame,
                // so the decorated window is what gets centred.
                QRect frame = m_window->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                m_window->move(frame.topLeft());
            }
        }
        if (ready) {
            ready();
        }
    });
}

void WindowController::focus()
{
    if (!m_window) {
        return;
    }
    // Clears the minimised bit alone, so a maximised window comes back maximised.
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void WindowController::hide()
{
    if (m_window) {
        m_window->hide();
    }
}

bool WindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        // Listeners hear of window events as messages on the loop, after the window has settled:
        // showMinimized() makes the window visible again right after its state change.
        if (event->type() == QEvent::Close && m_preventClose) {
            event->ignore();
            QMetaObject::invokeMethod(this, &WindowController::windowClose, Qt::QueuedConnection);
            // Returning true keeps the event from the widget, which stays open.
            return true;
        }
        // Restoring or maximising sends this event type too, hence the second test.
        if (event->type() == QEvent::WindowStateChange && m_window->isMinimized()) {
            QMetaObject::invokeMethod(this, &WindowController::windowMinimize, Qt::QueuedConnection);
        }
    }
    return QObject::eventFilter(watched, event);
}
