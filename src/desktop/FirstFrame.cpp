#include "desktop/FirstFrame.h"

#include <QCoreApplication>
#include <QPointer>

FirstFrame& FirstFrame::instance()
{
    // Lives as long as the application; a test's later application gets a fresh one.
    static QPointer<FirstFrame> gate;
    if (!gate) {
        gate = new FirstFrame;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            gate->setParent(app);
        }
    }
    return *gate;
}

void FirstFrame::hold()
{
    instance().m_held = true;
}

void FirstFrame::release()
{
    FirstFrame& gate = instance();
    if (!gate.m_held) {
        return;
    }
    gate.m_held = false;
    Q_EMIT gate.released();
}

bool FirstFrame::held()
{
    return instance().m_held;
}

void FirstFrame::later(QObject* context, std::function<void()> work)
{
    FirstFrame& gate = instance();
    if (!gate.m_held) {
        work();
        return;
    }
    // Single-shot: the connection goes with its first call or with the context.
    connect(&gate, &FirstFrame::released, context, std::move(work), Qt::SingleShotConnection);
}
