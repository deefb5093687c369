/*
 * Drives a message overlay on a real 800 by 600 host window and checks what it shows, for how long
 * and where. Each test builds its own overlay on a fresh host, and the default style, which is
 * shared by all overlays, is put back before each test. Timed behaviour is checked against real
 * time: short display times keep the tests quick, and fixed waits are chosen to pass the moment at
 * which a wrong timer would fire. The text and state of an overlay are read through its accessors,
 * its looks from a grabbed image.
 */
#include "TimerPhase.h"
#include "desktop/MessageOverlay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using Kind = MessageOverlay::Kind;

class TestMessageOverlay : public QObject
{
    Q_OBJECT

private:
    // A new host for each test. The overlays are locals of the test functions, so they are gone
    // before cleanup() destroys the window they were built on.
    std::unique_ptr<QWidget> m_host;

private Q_SLOTS:
    void init()
    {
        // Some tests shorten the default display time, and the defaults outlive the overlay, so
        // without this reset the result of a test would depend on those run before it.
        MessageOverlay::setDefaults(MessageOverlay::Style{});
        m_host = std::make_unique<QWidget>();
        m_host->resize(800, 600);
        m_host->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_host.get()));
    }
    void cleanup() { m_host.reset(); }

    void defaultsAreLightThreeSecondsRadiusEight()
    {
        const MessageOverlay overlay(m_host.get());
        QCOMPARE(overlay.style().displayTime, 3000ms);
        QCOMPARE(overlay.style().radius, 8.0);
        QCOMPARE(overlay.style().background, QColor(Qt::white));
        QCOMPARE(overlay.style().foreground, QColor(Qt::black));
    }

    // The operations are numbered because the calls do not share one signature: success is also
    // given a display time. The test's switch turns the number back into a call.
    void eachOperationShowsItsKindAndText_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<Kind>("kind");
        QTest::newRow("toast") << 0 << Kind::Toast;
        QTest::newRow("success") << 1 << Kind::Success;
        QTest::newRow("error") << 2 << Kind::Error;
        QTest::newRow("info") << 3 << Kind::Info;
        QTest::newRow("busy") << 4 << Kind::Busy;
    }

    void eachOperationShowsItsKindAndText()
    {
        QFETCH(int, operation);
        QFETCH(Kind, kind);
        MessageOverlay overlay(m_host.get());
        // The spy has to exist before the message is posted, or the one shown signal would be
        // missed.
        QSignalSpy shown(&overlay, &MessageOverlay::shown);
        const QString text = "正在获取...";
        switch (operation) {
        case 0:
            overlay.toast(text);
            break;
        case 1:
            overlay.success(text, 5s);
            break;
        case 2:
            overlay.error(text);
            break;
        case 3:
            overlay.info(text);
            break;
        case 4:
            overlay.busy(text);
            break;
        }
        QVERIFY(overlay.isShowing());
        QCOMPARE(overlay.kind(), kind);
        QCOMPARE(overlay.text(), text);
        QCOMPARE(shown.size(), 1);
        // Centred over the host.
        QCOMPARE(overlay.geometry().center(), m_host->rect().center());
    }

    void messagesHideAfterTheirTimeButBusyStays()
    {
        MessageOverlay::Style quick;
        // 150 ms instead of the default 3000 ms. The waits below give up after 2000 ms, so a toast
        // that ignored the new defaults would fail the test.
        quick.displayTime = 150ms;
        MessageOverlay::setDefaults(quick);
        MessageOverlay overlay(m_host.get());

        overlay.toast("不能输入为空！");
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.isShowing(), 2000);

        // The time given in the call, 100 ms, applies in place of the style's.
        overlay.success("成功", 100ms);
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.isShowing(), 2000);

        overlay.busy("正在获取...");
        // 400 ms is well past the 150 ms default, so a busy message that took the ordinary timer
        // would be gone by now. Only dismiss() ends it here.
        QTest::qWait(400);
        QVERIFY(overlay.isShowing());
        overlay.dismiss();
        QVERIFY(!overlay.isShowing());
    }

    void aNewMessageReplacesTheShownOneAndItsTimer()
    {
        MessageOverlay::Style quick;
        quick.displayTime = 200ms;
        MessageOverlay::setDefaults(quick);
        MessageOverlay overlay(m_host.get());
        overlay.busy("正在获取...");
        overlay.toast("获取服务器配置成功！");
        QCOMPARE(overlay.kind(), Kind::Toast);
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.isShowing(), 2000); // the busy one no longer holds it up

        // The toast is due 200 ms after this line. The check comes after 120 + 250 = 370 ms, later
        // than the toast's end but far from the 5 s of the success message that replaced it.
        overlay.toast("a");
        QTest::qWait(120);
        overlay.success("网络获取节点失败，正在为您获取内置节点！", 5s);
        QTest::qWait(250); // the toast's timer must not hide the success message
        QVERIFY(overlay.isShowing());
        QCOMPARE(overlay.text(), QString("网络获取节点失败，正在为您获取内置节点！"));
    }

    void aMessageGoneWhileTheWindowIsHiddenStaysGone_data()
    {
        QTest::addColumn<bool>("timesOut");
        QTest::newRow("dismissed") << false;
        QTest::newRow("its time runs out") << true;
    }

    // isShowing() tells whether a message is current, not whether it can be seen: it is true here
    // while the host is hidden. Both ways of ending the message must emit dismissed exactly once.
    void aMessageGoneWhileTheWindowIsHiddenStaysGone()
    {
        QFETCH(bool, timesOut);
        MessageOverlay overlay(m_host.get());
        QSignalSpy dismissed(&overlay, &MessageOverlay::dismissed);
        m_host->hide();
        overlay.success("成功", 100ms);
        QVERIFY(overlay.isShowing());
        if (timesOut) {
            QTRY_VERIFY_WITH_TIMEOUT(!overlay.isShowing(), 2000);
        } else {
            overlay.dismiss();
        }
        QCOMPARE(dismissed.size(), 1);
        m_host->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_host.get()));
        // Qt shows child widgets together with their parent unless they were hidden explicitly. An
        // overlay that skipped hiding itself because it was already out of sight would come back
        // here without a message.
        QVERIFY(!overlay.isVisible());
        QVERIFY(!overlay.isShowing());
    }

    // Qt's coarse timers may be off by 5 percent, 50 ms in 1000 ms, and can be moved to a nearby
    // round moment. A message due 20 ms past a second could then end after about 980 ms, so the
    // start is set to several phases.
    void aMessageStaysItsWholeTime_data()
    {
        QTest::addColumn<int>("phaseMs");
        QTest::newRow("due 20 ms past a second") << 20;
        QTest::newRow("due 40 ms past a second") << 40;
        QTest::newRow("due 90 ms past a second") << 90;
    }

    void aMessageStaysItsWholeTime()
    {
        QFETCH(int, phaseMs);
        MessageOverlay overlay(m_host.get());
        QElapsedTimer clock;
        // -1 means not dismissed yet, which lets the wait below tell it from any measured time.
        qint64 shownFor = -1;
        connect(&overlay, &MessageOverlay::dismissed, &overlay, [&] { shownFor = clock.elapsed(); });
        alignToPhase(phaseMs);
        // The clock starts before the message is posted, so the measured time can only be longer
        // than the message's own, never shorter. A result under 1000 therefore means that it ended
        // early.
        clock.start();
        overlay.success("网络获取节点失败，正在为您获取内置节点！", 1000ms);
        QTRY_VERIFY_WITH_TIMEOUT(shownFor >= 0, 3000);
        QVERIFY2(shownFor >= 1000, qPrintable(QString::number(shownFor)));
    }

    void panelIsWhiteWithDarkText()
    {
        MessageOverlay overlay(m_host.get());
        overlay.info("管理员密码输入不正确");
        const QImage image = overlay.grab().toImage();
        // Despite the variable's name the sample lies 12 rows above the bottom edge, at half the
        // width, as a pixel in the middle could belong to the text or icon.
        const QColor centre = image.pixelColor(image.width() / 2, image.height() - 12);
        QCOMPARE(centre, QColor(Qt::white));
        bool dark = false;
        for (int y = 0; y < image.height() && !dark; ++y) {
            for (int x = 0; x < image.width() && !dark; ++x) {
                // Opaque pixels only: a fully transparent one may read as black and would pass for
                // text.
                dark = image.pixelColor(x, y).lightness() < 60 && image.pixelColor(x, y).alpha() == 255;
            }
        }
        QVERIFY(dark);
    }

    void followsTheHostWhenItIsResized()
    {
        MessageOverlay overlay(m_host.get());
        overlay.toast("x");
        m_host->resize(400, 300);
        // The overlay may follow only once events have been handled, so the position is polled.
        // For a host of 400 by 300 the centre is (199, 149), because QRect counts its last pixel
        // as inside.
        QTRY_COMPARE(overlay.geometry().center(), m_host->rect().center());
    }
};

QTEST_MAIN(TestMessageOverlay)
#include "tst_messageoverlay.moc"
