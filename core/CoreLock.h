#pragma once

#include <chrono>

namespace vantrel
{
    // One core at a time in a network namespace owns the block: a lock file in /run (root's own)
    // named after the namespace. A core holds it for its whole run; the release that follows a run
    // removes the block only when no new core has taken the lock meanwhile.
    class CoreLock final
    {
    public:
        // Waits up to the limit for the lock; without /run or the lock, the run goes on unlocked.
        explicit CoreLock(std::chrono::milliseconds wait);
        ~CoreLock();
        CoreLock(const CoreLock&) = delete;
        CoreLock& operator=(const CoreLock&) = delete;

        // Whether another holds the lock, past the wait.
        bool busy() const { return m_busy; }

    private:
        int m_fd = -1;
        bool m_busy = false;
    };
}
