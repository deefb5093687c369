/*
 * Puts a WindowController on a bare QWidget and checks what reaches its user: sizing and centring
 * finish before the ready callback, a refused close becomes windowClose, and minimising is
 * signalled. Notifications may come after a loop turn, hence the QTRY_ checks.
 */
#include "desktop/WindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

class TestWindowController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readyCallbackComesAfterSizingAndCentring()
    {
        QWidget window;
        // Starts maximised so that the later check proves the controller drops that state.
        window.setWindowState(Qt::WindowMaximized);
        WindowController controller(&window);
        bool ready = false;
        QSize sizeAtReady;
        controller.waitUntilReadyToShow(QSize(800, 600), true, [&] {
            ready = true;
            sizeAtReady = window.size();
            controller.focus();
        });
        QVERIFY(!ready); // not before the loop turns
        QTRY_VERIFY(ready);
        QCOMPARE(sizeAtReady, QSize(800, 600));
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMaximized());
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Integer centres round, so a difference of up to 2 pixels passes.
        QVERIFY2(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 2,
            qPrintable(QString("%1 vs %2").arg(window.frameGeometry().center().x()).arg(screen.center().x())));
    }

    void preventCloseTurnsCloseIntoARequest()
    {
        QWidget window;
        WindowController controller(&window);
        QSignalSpy closes(&controller, &WindowController::windowClose);
        window.show();

        controller.setPreventClose(true);
        // close() returns false when the close event is refused.
        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QTRY_COMPARE(closes.size(), 1);

        controller.setPreventClose(false);
        QVERIFY(window.close());
        // A close that is allowed adds no request, so the count stays at 1.
        QCOMPARE(closes.size(), 1);
    }

    void minimisingIsReported()
    {
        QWidget window;
        WindowController controller(&window);
        controller.setMinimizable(true);
        QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
        QSignalSpy minimises(&controller, &WindowController::windowMinimize);
        window.show();
        window.showMinimized();
        QTRY_COMPARE(minimises.size(), 1);
    }
};

QTEST_MAIN(TestWindowController)
#include "tst_windowcontroller.moc"
