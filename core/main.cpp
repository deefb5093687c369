// The reference proxy core. It keeps the process contract the client relies on: it is named
// vantrel, takes "-c <config>" relative to its working directory, runs until it receives the
// termination signal and ends on it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace
{
    volatile std::sig_atomic_t g_stop = 0;

    void onTerminate(int)
    {
        g_stop = 1;
    }
}

int main(int argc, char* argv[])
{
    const char* config = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            config = argv[i + 1];
        }
    }
    if (!config) {
        std::fprintf(stderr, "usage: vantrel -c <config.json>\n");
        return 2;
    }
    if (!std::ifstream(config).good()) {
        std::fprintf(stderr, "vantrel: cannot read %s\n", config);
        return 1;
    }

    struct sigaction action
    {
    };
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::printf("vantrel: running with %s\n", config);
    std::fflush(stdout);
    while (!g_stop) {
        pause();
    }
    // Ends by the signal it was sent, as any process stopped that way does.
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
    return 0;
}
