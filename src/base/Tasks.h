#pragma once

#include "base/Console.h"

#include <QCoroTask>
#include <QPointer>

#include <exception>

// Sets a task going without waiting for it: the one way to start a step nobody awaits, so that a
// call without co_await anywhere else is a forgotten one. A failure of any type ends the step and
// is printed; nobody else is left to hear of it.
template <typename T> void fireAndForget(QCoro::Task<T> task)
{
    [](QCoro::Task<T> running) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (const std::exception& e) {
            Console::print(QStringLiteral("a step nobody waited for failed: %1").arg(QString::fromUtf8(e.what())));
        } catch (...) {
            Console::print(QStringLiteral("a step nobody waited for failed with an exception of unknown type"));
        }
    }(std::move(task));
}

// A coroutine member's hold on its object across a co_await: the object may be destroyed while
// the coroutine waits, and after each resume gone() says whether anything of it may be touched.
class Alive final
{
public:
    explicit Alive(const QObject* object)
        : m_object(object)
    {
    }

    bool gone() const { return m_object.isNull(); }

private:
    QPointer<const QObject> m_object;
};
