#pragma once

#include <QObject>

#include <functional>

// Holds work that the window's first frame does not need (the hidden node list page with its
// tray, the installer's copies) until that frame is painted, so the user sees the window sooner.
// Nothing is held unless start-up asked for it: without hold(), later() runs its work at once.
class FirstFrame final : public QObject
{
    Q_OBJECT

public:
    // From now on, later() keeps its work until release().
    static void hold();
    // Runs every held work now, in the order it was handed in; later() runs at once from now on.
    static void release();
    static bool held();

    // Runs the work now, or, while held, once released; never if the context is gone by then.
    static void later(QObject* context, std::function<void()> work);

    // The one gate of the process, for awaiting its release.
    static FirstFrame& instance();

Q_SIGNALS:
    void released();

private:
    FirstFrame() = default;
    Q_DISABLE_COPY_MOVE(FirstFrame)

    bool m_held = false;
};
