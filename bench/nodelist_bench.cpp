// Node list page with a long list: time from a new state to the painted page, time per scroll
// step, and the memory the page takes for the rows. Prints "name value unit" lines; bench/nodelist
// runs it and reports.
#include "desktop/Messenger.h"
#include "net/LatencyProbe.h"
#include "state/NodeBloc.h"
#include "ui/NodelistPage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace
{
    class SilentMessenger final : public Messenger
    {
    public:
        void toast(const QString&) override { }
        void success(const QString&, std::chrono::milliseconds) override { }
        void error(const QString&) override { }
        void info(const QString&) override { }
        void busy(const QString&) override { }
        void dismiss() override { }
    };

    // Resident memory now, in KiB.
    long residentKiB()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) {
            return -1;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                return line.mid(6).trimmed().split(' ').first().toLong();
            }
        }
        return -1;
    }

    QList<NodeModel> makeNodes(int count)
    {
        static const char* const countries[] = {"日本", "美国", "新加坡", "德国", "韩国", "英国", "加拿大", "澳大利亚"};
        static const char* const cities[] = {"东京", "洛杉矶", "新加坡", "法兰克福", "首尔", "伦敦", "多伦多", "悉尼"};
        QList<NodeModel> nodes;
        nodes.reserve(count);
        for (int i = 0; i < count; ++i) {
            const QString ip = QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff);
            nodes.append(NodeModel{ip, QStringLiteral("node%1.example.net").arg(i), QStringLiteral("pw-%1").arg(i),
                443 + i % 1000, QString::fromUtf8(countries[i % 8]),
                QString::fromUtf8(cities[i % 8]) + QString::number(i)});
        }
        return nodes;
    }

    // Notes when the watched widget has finished painting.
    class PaintWatch final : public QObject
    {
    public:
        bool painted = false;
        qint64 paintedAt = 0;
        const QElapsedTimer* clock = nullptr;

        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() != QEvent::Paint) {
                return false;
            }
            watched->removeEventFilter(this);
            watched->event(event);
            painted = true;
            paintedAt = clock->nsecsElapsed();
            return true;
        }
    };

    struct Page
    {
        std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
        NodeBloc* bloc = new NodeBloc(window.get());
        SilentMessenger messages;
        NodelistPage* page = nullptr;

        Page()
        {
            window->resize(800, 600);
            page = new NodelistPage(*bloc, messages, {}, window.get());
            // No handshakes: the latency round has its own figure (latency-bench), and here it would
            // only send its connections to the made-up addresses and add them to the paint times.
            page->latencyProbe().setPace(LatencyProbe::Pace{0});
            page->resize(window->size());
            window->show();
            QApplication::processEvents();
        }
    };

    void say(const char* name, double value, const char* unit)
    {
        std::printf("%s %.3f %s\n", name, value, unit);
        std::fflush(stdout);
    }

    double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }

    double percentile(std::vector<double> values, double p)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(p * double(values.size())))];
    }

    // Sends the list to a fresh page's store (or, with direct, straight to the page, leaving out
    // the store's own work) and runs the loop until the list is painted.
    double stateToPaint(Page& page, const QList<NodeModel>& nodes, bool direct = false)
    {
        QElapsedTimer clock;
        PaintWatch watch;
        watch.clock = &clock;
        page.page->listView()->viewport()->installEventFilter(&watch);
        clock.start();
        if (direct) {
            page.page->getList(page.bloc->state().copyWith(nodes));
        } else {
            page.bloc->add(AddNodeEvent{nodes});
        }
        while (!watch.painted && clock.elapsed() < 10000) {
            QApplication::processEvents(QEventLoop::AllEvents);
        }
        return watch.painted ? double(watch.paintedAt) / 1e6 : -1;
    }
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 7;
    say("nodes", count, "");

    // Memory: an empty page, then the nodes alone, then the page showing them.
    auto measured = std::make_unique<Page>();
    const long emptyPage = residentKiB();
    QList<NodeModel> nodes = makeNodes(count);
    const long withNodes = residentKiB();
    const double firstPaint = stateToPaint(*measured, nodes);
    QApplication::processEvents();
    const long shown = residentKiB();
    say("state-to-paint-first-ms", firstPaint, "ms");
    say("node-data-kib", double(withNodes - emptyPage), "KiB");
    say("page-for-nodes-kib", double(shown - withNodes), "KiB");

    // Scrolling: one wheel notch (three rows) at a time, each step laid out and painted at once.
    QListView* view = measured->page->listView();
    QScrollBar* bar = view->verticalScrollBar();
    const int rowHeight = view->sizeHintForRow(0);
    std::vector<double> steps;
    QElapsedTimer clock;
    for (int i = 0; i < 400 && bar->value() < bar->maximum(); ++i) {
        clock.start();
        bar->setValue(bar->value() + 3 * rowHeight);
        view->viewport()->repaint();
        steps.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    say("scroll-steps", double(steps.size()), "");
    say("scroll-step-median-ms", median(steps), "ms");
    say("scroll-step-p95-ms", percentile(steps, 0.95), "ms");
    say("scroll-step-max-ms", *std::max_element(steps.begin(), steps.end()), "ms");
    // A jump to the far end (dragging the scroll bar's handle).
    clock.start();
    bar->setValue(bar->maximum());
    view->viewport()->repaint();
    say("scroll-jump-to-end-ms", double(clock.nsecsElapsed()) / 1e6, "ms");
    measured.reset();

    // Time from state to paint on fresh pages; the median is the figure to quote.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        Page fresh;
        times.push_back(stateToPaint(fresh, nodes));
    }
    say("state-to-paint-median-ms", median(times), "ms");
    say("state-to-paint-max-ms", *std::max_element(times.begin(), times.end()), "ms");
    std::vector<double> pageOnly;
    for (int i = 0; i < runs; ++i) {
        Page fresh;
        pageOnly.push_back(stateToPaint(fresh, nodes, true));
    }
    say("page-redraw-to-paint-median-ms", median(pageOnly), "ms");

    // A redraw with the same list and another selection (a tap), on a page already showing it.
    Page tapped;
    stateToPaint(tapped, nodes);
    std::vector<double> taps;
    for (int i = 1; i <= runs; ++i) {
        QElapsedTimer tapClock;
        PaintWatch watch;
        watch.clock = &tapClock;
        tapped.page->listView()->viewport()->installEventFilter(&watch);
        tapClock.start();
        tapped.bloc->add(UpdateNodeIndexEvent{i});
        while (!watch.painted && tapClock.elapsed() < 10000) {
            QApplication::processEvents(QEventLoop::AllEvents);
        }
        taps.push_back(double(watch.paintedAt) / 1e6);
    }
    say("tap-to-paint-median-ms", median(taps), "ms");
    return 0;
}
