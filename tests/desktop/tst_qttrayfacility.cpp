/*
 * Drives QtTrayFacility without a real tray host and looks at the QSystemTrayIcon and QMenu behind
 * it through its testing accessors. The cases follow one life cycle: initSystemTray() shows the
 * icon, createContextMenu() prepares entries, setContextMenu() attaches them, and destroy() puts
 * off the hiding until the event loop turns. Checks made straight after a call see the state
 * before that turn; QTRY_ checks and processEvents() let the loop run first. Qt Test runs the
 * slots in the order they are declared, and the first one relies on that.
 */
#include "desktop/QtTrayFacility.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace
{
    QString icon(const char* name)
    {
        return qEnvironmentVariable("VANTREL_ASSETS") + QStringLiteral("/images/") + QLatin1String(name);
    }

    // What the process writes to standard output while it lives.
    class StdoutCapture
    {
    public:
        // Flushing before the switch sends text already buffered to the old output, so the file
        // holds only what is written from here on. The duplicate in m_saved is what restore()
        // later puts back.
        StdoutCapture()
        {
            m_file.open();
            std::fflush(stdout);
            m_saved = dup(STDOUT_FILENO);
            dup2(m_file.handle(), STDOUT_FILENO);
        }
        ~StdoutCapture() { restore(); }
        StdoutCapture(const StdoutCapture&) = delete;
        StdoutCapture& operator=(const StdoutCapture&) = delete;

        // Ends the capture, then reads through a second QFile: the descriptor of m_file shared its
        // offset with the redirected output and so stands after the text, while a fresh open
        // starts at the beginning.
        QString take()
        {
            restore();
            QFile file(m_file.fileName());
            file.open(QIODevice::ReadOnly);
            return QString::fromUtf8(file.readAll());
        }

    private:
        // Acts at most once per capture: m_saved goes back to -1, so the destructor after take()
        // does nothing. The flush has to come before dup2(), or text still buffered would reach
        // the real output instead of the file.
        void restore()
        {
            if (m_saved >= 0) {
                std::fflush(stdout);
                dup2(m_saved, STDOUT_FILENO);
                close(m_saved);
                m_saved = -1;
            }
        }

        QTemporaryFile m_file;
        int m_saved = -1;
    };

    QStringList entries(const QMenu* menu)
    {
        QStringList out;
        for (const QAction* action : menu->actions()) {
            out.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        return out;
    }
}

class TestQtTrayFacility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First, since the line is written once per process.
    void missingTrayHostIsReportedOnce()
    {
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "the offscreen platform has no tray host");
        StdoutCapture capture;
        {
            QtTrayFacility first;
            first.initSystemTray(icon("tray_icon.png"));
            first.destroy();
            first.initSystemTray(icon("tray_icon.png"));
        }
        // A second object writes no line of its own, so three initialisations over two objects
        // must give a count of 1.
        QtTrayFacility second;
        second.initSystemTray(icon("tray_icon_original.png"));
        const QString out = capture.take();
        // Qt Test's own messages go to standard output as well.
        QCOMPARE(out.count(QLatin1String("no system tray")), 1);
    }

    void imageAndTooltipAreSetApart()
    {
        QtTrayFacility tray;
        QSystemTrayIcon& icon = tray.iconForTesting();
        tray.initSystemTray(::icon("tray_icon.png"));
        QVERIFY(icon.isVisible());
        QVERIFY(!icon.icon().isNull());
        QVERIFY(icon.toolTip().isEmpty());
        tray.setToolTip(QStringLiteral("Vantrel\n未连接"));
        const qint64 before = icon.icon().cacheKey();
        // A new image, or the icon shown again by a rebuild, keeps what the tooltip says.
        tray.setImage(::icon("tray_icon_original.png"));
        // The path is the first one again, yet the key must differ from before: a QIcon key
        // belongs to the icon's content as loaded, not to a file name.
        tray.initSystemTray(::icon("tray_icon.png"));
        QVERIFY(icon.icon().cacheKey() != before);
        QCOMPARE(icon.toolTip(), QStringLiteral("Vantrel\n未连接"));
    }

    void rebuildKeepsTheIconShown()
    {
        QtTrayFacility tray;
        QSystemTrayIcon& icon = tray.iconForTesting();
        // A destroy with no icon yet does nothing.
        tray.destroy();
        QCoreApplication::processEvents();
        QVERIFY(!icon.isVisible());

        tray.initSystemTray(::icon("tray_icon.png"));
        tray.destroy();
        tray.initSystemTray(::icon("tray_icon.png"));
        // If the hide left by destroy() were still pending, it would run here and the icon would
        // vanish; initSystemTray() has to call it off.
        QCoreApplication::processEvents();
        QVERIFY(icon.isVisible());

        // A destroy that nothing follows hides the icon once the loop turns.
        tray.destroy();
        QVERIFY(icon.isVisible());
        QTRY_VERIFY(!icon.isVisible());
        tray.initSystemTray(::icon("tray_icon.png"));
        QVERIFY(icon.isVisible());
    }

    void menuIsBuiltFromItemsAndAttachedWhenAsked()
    {
        QtTrayFacility tray;
        tray.initSystemTray(icon("tray_icon.png"));
        QStringList chosen;
        tray.createContextMenu({TrayMenuItem::separator(), TrayMenuItem::separator(),
            TrayMenuItem::item(QStringLiteral("设置"), [&] { chosen << "setting"; }), TrayMenuItem::separator(),
            TrayMenuItem::item(QStringLiteral("退出程序"), [&] { chosen << "exit"; })});
        QVERIFY(!tray.attachedMenuForTesting());
        QCOMPARE(tray.iconForTesting().contextMenu(), nullptr);

        tray.setContextMenu();
        QMenu* first = tray.attachedMenuForTesting();
        QVERIFY(first);
        QCOMPARE(tray.iconForTesting().contextMenu(), first);
        QCOMPARE(entries(first), (QStringList{"-", "-", "设置", "-", "退出程序"}));
        // Triggered in reverse, 4 (退出程序) then 2 (设置), so the expected list shows that each entry
        // runs its own callback.
        first->actions().at(4)->trigger();
        first->actions().at(2)->trigger();
        QCOMPARE(chosen, (QStringList{"exit", "setting"}));

        // The next rebuild refills the same menu: panels that cache it see the change. The old
        // entries go once the loop turns, since one of them may be the entry being chosen.
        QPointer<QAction> old = first->actions().at(2);
        tray.createContextMenu({TrayMenuItem::item(QStringLiteral("启动"), [&] { chosen << "launch"; })});
        // The new items are held back until setContextMenu(), so the menu still shows the old five
        // entries.
        QCOMPARE(entries(tray.attachedMenuForTesting()), (QStringList{"-", "-", "设置", "-", "退出程序"}));
        tray.setContextMenu();
        QCOMPARE(tray.attachedMenuForTesting(), first);
        QCOMPARE(tray.iconForTesting().contextMenu(), first);
        QCOMPARE(entries(first), QStringList{"启动"});
        // QPointer turns null when its object is destroyed, which makes the delayed deletion
        // visible.
        QVERIFY(!old.isNull());
        QTRY_VERIFY(old.isNull());
        first->actions().at(0)->trigger();
        QCOMPARE(chosen.last(), QStringLiteral("launch"));
    }

    void activationsArriveByNameAtTheNewestHandler_data()
    {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<QString>("name");
        QTest::newRow("left click") << QSystemTrayIcon::Trigger << "click";
        QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << "double-click";
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << "middle-click";
        QTest::newRow("context") << QSystemTrayIcon::Context << "right-click";
        QTest::newRow("unknown") << QSystemTrayIcon::Unknown << "unknown";
    }
    void activationsArriveByNameAtTheNewestHandler()
    {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(QString, name);
        QtTrayFacility tray;
        tray.initSystemTray(icon("tray_icon.png"));
        Q_EMIT tray.iconForTesting().activated(reason); // no handler yet: nothing happens
        QStringList older;
        QStringList newer;
        tray.registerEventHandler([&](const QString& event) { older << event; });
        tray.registerEventHandler([&](const QString& event) { newer << event; });
        Q_EMIT tray.iconForTesting().activated(reason);
        // Registering replaces the earlier handler instead of adding to it. No loop turn comes
        // between the emit and the comparison, so the handler has to be called directly.
        QCOMPARE(older, QStringList());
        QCOMPARE(newer, QStringList{name});
    }

    void popUpShowsTheAttachedMenu()
    {
        QtTrayFacility tray;
        tray.initSystemTray(icon("tray_icon.png"));
        tray.popUpContextMenu(); // nothing attached yet
        tray.createContextMenu({TrayMenuItem::item(QStringLiteral("设置"), [] {})});
        tray.setContextMenu();
        tray.popUpContextMenu();
        QTRY_VERIFY(tray.attachedMenuForTesting()->isVisible());
        tray.attachedMenuForTesting()->hide();
    }

    // The macOS menu bar opens the attached menu itself: a second one must not stack on it.
    void popUpLeavesAMenuBarThatOpensTheMenuAlone()
    {
        QtTrayFacility tray(nullptr, true);
        tray.initSystemTray(icon("tray_icon.png"));
        tray.createContextMenu({TrayMenuItem::item(QStringLiteral("设置"), [] {})});
        tray.setContextMenu();
        tray.popUpContextMenu();
        // An absence cannot be waited for, so the loop gets 50 ms in which a popup that was
        // wrongly queued would show.
        QTest::qWait(50);
        QVERIFY(!tray.attachedMenuForTesting()->isVisible());
    }
};

// QSystemTrayIcon and QMenu need a QApplication, which QTEST_MAIN creates. The moc include is
// needed because the Q_OBJECT class is defined in this source.
QTEST_MAIN(TestQtTrayFacility)
#include "tst_qttrayfacility.moc"
