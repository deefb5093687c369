/*
 * Holds the one process-wide observer in a function-local static, built on first use; it is null
 * until install().
 */
#include "state/BlocObserver.h"

namespace
{
    std::shared_ptr<BlocObserver>& slot()
    {
        static std::shared_ptr<BlocObserver> observer;
        return observer;
    }
}

void BlocObserver::install(std::shared_ptr<BlocObserver> observer)
{
    slot() = std::move(observer);
}

std::shared_ptr<BlocObserver> BlocObserver::installed()
{
    return slot();
}
