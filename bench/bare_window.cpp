// The baseline for bench/startup: the least a Qt Widgets program must do to put an 800x600 window
// on screen. The client's start-up cost is reported relative to this.
//
// With --chinese-label the window shows one line of Chinese in the client's CJK font, applied the
// way the client applies it: a Qt program with a Chinese interface pays for that font either way.

#include "ui/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <time.h>

namespace
{
    // Reports the wall-clock time of the window's first paint, the same moment the client reports.
    class FirstPaintReporter final : public QObject
    {
    public:
        using QObject::QObject;

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && !m_painted) {
                m_painted = true;
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                std::printf("first-frame-ns %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stdout);
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            }
            return QObject::eventFilter(watched, event);
        }

    private:
        bool m_painted = false;
    };
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);

    QWidget window;
    if (QCoreApplication::arguments().contains(QStringLiteral("--chinese-label"))) {
        QFont font = QApplication::font();
        font.setFamilies(Theme::fontFamilies());
        QApplication::setFont(font);
        window.setFont(font);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("节点列表"), &window));
    }
    FirstPaintReporter reporter;
    if (qEnvironmentVariableIsSet("VANTREL_QUIT_AFTER_FIRST_FRAME")) {
        window.installEventFilter(&reporter);
    }

    const QSize size(800, 600);
    window.resize(size);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size);
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();

    return QApplication::exec();
}
