#pragma once

#include <chrono>
#include <string>

namespace vantrel
{
    // One core at a time in a network namespace owns the block: a lock file in /run (root's own)
    // named after the namespace. A core holds it for its whole run and writes its token into it;
    // the release that follows a run removes the block only when the token is still that run's:
    // a core that started since owns the block, even once it has died (its block then stands,
    // as any crashed core's does).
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
        // Whether the lock could be had at all (a machine without /run has none).
        bool available() const { return m_fd >= 0; }
        // The token of the run that took the lock last; empty when there is none.
        std::string owner() const;
        // Marks the lock as this run's; returns the token.
        std::string claim();
        // Removes the lock file, held: the block it kept apart is gone, and nothing of the core
        // stays in /run. A core waiting for it finds the name gone and takes a new file.
        void removeFile();

    private:
        int m_fd = -1;
        bool m_busy = false;
        std::string m_path;
    };
}
