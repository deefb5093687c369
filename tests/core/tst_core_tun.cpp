// The TUN device's stop. The resets of closed connections get a short drain, but applications that
// keep writing into the device must not keep its thread reading: a core asked to end ends.
// Needs root: the test takes a network namespace of its own, and its device goes with it.
#include "TunDevice.h"

#include <QProcess>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vantrel;
using namespace std::chrono_literals;

namespace
{
    // Slower than any sender: the device's queue never runs empty while they send.
    class SlowHandler final : public PacketHandler
    {
    public:
        void handle(TunPacket&) override
        {
            std::this_thread::sleep_for(200us);
            m_handled.fetch_add(1);
        }
        int handled() const { return m_handled.load(); }

    private:
        std::atomic<int> m_handled{0};
    };

    bool ip(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("ip"), arguments);
        return process.waitForFinished() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
}

class TestCoreTun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Threads made after this (the device's, the senders', ip's process) share the namespace.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            QSKIP("needs root, a network namespace of its own and /dev/net/tun");
        }
    }

    // Four senders flood a host behind the device; the handler takes 0.2 ms per packet. The stop
    // must end the thread anyway: its drain is bounded (30 ms), so 10 s is a margin any loaded
    // machine keeps, and a stop that waits for an empty device never ends while they send.
    void theStopEndsWhileApplicationsKeepWriting()
    {
        auto device = TunDevice::create();
        QCOMPARE(device->open(), std::error_code());
        const QString name = QString::fromStdString(device->name());
        QVERIFY(ip({"addr", "add", "10.77.0.1/24", "dev", name}));
        QVERIFY(ip({"link", "set", name, "up"}));
        SlowHandler handler;
        QCOMPARE(device->start(handler, [](std::error_code) {}), std::error_code());

        std::atomic<bool> sending{true};
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back([&sending] {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(9);
                inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
                const char payload[64] = {};
                while (sending.load()) {
                    // A full device drops what does not fit, as a congested link does.
                    [[maybe_unused]] const auto sent
                        = sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                }
                close(fd);
            });
        }
        const auto stopSending = [&] {
            sending = false;
            for (std::thread& sender : senders) {
                sender.join();
            }
        };
        if (!QTest::qWaitFor([&] { return handler.handled() > 100; }, 10000)) {
            stopSending();
            device->close();
            QFAIL("the flood never reached the device");
        }

        auto stopped = std::async(std::launch::async, [&device] { device->stop(); });
        const bool ended = stopped.wait_for(10s) == std::future_status::ready;
        stopSending();
        stopped.wait();
        device->close();
        QVERIFY2(ended, "the device's thread was still reading 10 s after the stop");
    }
};

QTEST_GUILESS_MAIN(TestCoreTun)
#include "tst_core_tun.moc"
