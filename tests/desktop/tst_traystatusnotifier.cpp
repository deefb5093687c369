// The real tray icon on X11 as a desktop panel sees it: a StatusNotifierItem with a dbusmenu menu,
// registered with the session bus's StatusNotifierWatcher. The test brings its own watcher, on a
// thread of its own so that Qt's blocking look-up of the watcher can be answered, and starts it
// before the first tray icon is made: Qt decides once per process whether a tray host exists.
#include "desktop/QtTrayFacility.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMutex>
#include <QTest>
#include <QThread>

namespace
{
    const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

    // Just enough of a watcher for Qt to register with. Bus calls reach it on the watcher's thread
    // while the tests read items() and registrations() from the main thread, so both fields are
    // touched only under m_mutex.
    class StatusNotifierWatcher final : public QObject
    {
        Q_OBJECT
        Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
        Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
        Q_PROPERTY(int ProtocolVersion READ protocolVersion)
        Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

    public:
        bool isHostRegistered() const { return true; }
        int protocolVersion() const { return 0; }
        // Hands out a copy made under the lock, so the caller can go on using it while the other
        // thread appends.
        QStringList items() const
        {
            QMutexLocker lock(&m_mutex);
            return m_items;
        }
        int registrations() const
        {
            QMutexLocker lock(&m_mutex);
            return m_registrations;
        }

    public Q_SLOTS:
        // Counts each call but lists a name once: two calls with the same service give
        // registrations() 2 and one item, which is how a test notices a second registration. The
        // signal goes out after the inner block has released the lock, because a directly
        // connected receiver calling items() would otherwise deadlock on the non-recursive mutex.
        void RegisterStatusNotifierItem(const QString& service)
        {
            {
                QMutexLocker lock(&m_mutex);
                ++m_registrations;
                if (!m_items.contains(service)) {
                    m_items.append(service);
                }
            }
            Q_EMIT StatusNotifierItemRegistered(service);
        }
        void RegisterStatusNotifierHost(const QString&) { }

    Q_SIGNALS:
        void StatusNotifierItemRegistered(const QString& service);

    private:
        mutable QMutex m_mutex;
        QStringList m_items;
        int m_registrations = 0;
    };

    // One entry of a dbusmenu layout. The id is chosen by the exporting side and is what an Event
    // call must send back to name the entry.
    struct MenuNode
    {
        int id = 0;
        QVariantMap properties;
        QList<MenuNode> children;
    };

    // Reads id, properties and children in the order they lie on the wire. Each child arrives
    // wrapped in a variant, so it is unwrapped to its own QDBusArgument and read by the same
    // function. An entry without children ends the recursion with an empty array.
    MenuNode readNode(const QDBusArgument& argument)
    {
        MenuNode node;
        argument.beginStructure();
        argument >> node.id >> node.properties;
        argument.beginArray();
        while (!argument.atEnd()) {
            QDBusVariant child;
            argument >> child;
            node.children.append(readNode(child.variant().value<QDBusArgument>()));
        }
        argument.endArray();
        argument.endStructure();
        return node;
    }

    // The menu's entries as the panel would show them: a label, or "-" for a separator.
    QStringList entries(const MenuNode& root)
    {
        QStringList out;
        for (const MenuNode& child : root.children) {
            // A missing property counts as visible, so only an explicit false hides an entry.
            if (!child.properties.value(QStringLiteral("visible"), true).toBool()) {
                continue;
            }
            out.append(child.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")
                    ? QStringLiteral("-")
                    : child.properties.value(QStringLiteral("label")).toString());
        }
        return out;
    }

    // A call into this very process: it must not block the loop that answers it.
    QDBusMessage callAndWait(const QDBusMessage& call)
    {
        // The call's own limit of 10 seconds is shorter than the 15-second deadline, so a silent
        // peer normally ends the loop with a timeout error reply that callers can print.
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 10000);
        QDeadlineTimer deadline(15000);
        while (!pending.isFinished() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return pending.reply();
    }

    // A panel built on libdbusmenu-qt (KDE, LXQt): it reads the menu once and again only when the
    // menu says its layout changed.
    class CachingPanel final : public QObject
    {
        Q_OBJECT

    public:
        int layoutUpdates = 0;

    public Q_SLOTS:
        void layoutUpdated(uint, int) { ++layoutUpdates; }
    };

    QString icon(const char* name)
    {
        return qEnvironmentVariable("VANTREL_ASSETS") + QStringLiteral("/images/") + QLatin1String(name);
    }
}

class TestTrayStatusNotifier : public QObject
{
    Q_OBJECT

private:
    QThread m_watcherThread;
    // Made in initTestCase(), deleted on its own thread in cleanupTestCase(), and null when the
    // suite is skipped.
    StatusNotifierWatcher* m_watcher = nullptr;

    // The list keeps names in order of first registration, so the last one belongs to the newest
    // tray icon that has registered. Empty until some item has done so.
    QString itemService() const
    {
        const QStringList items = m_watcher->items();
        return items.isEmpty() ? QString() : items.last();
    }

    // Follows the panel's path to the menu: the item's Menu property gives an object path, and
    // GetLayout on that path gives the tree. On failure it logs and returns an empty node, so a
    // QTRY_COMPARE around it can simply try again.
    MenuNode layout()
    {
        QDBusMessage menuPath
            = callAndWait(QDBusMessage::createMethodCall(itemService(), QStringLiteral("/StatusNotifierItem"),
                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"))
                << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu"));
        const QString path
            = menuPath.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        if (path.isEmpty()) {
            qWarning() << "no menu path:" << menuPath.errorMessage();
            return {};
        }
        // Asks for the tree from the root with no depth limit; the empty name list stands for all
        // properties. The reply carries a revision first and the layout second, hence index 1
        // below.
        const QDBusMessage reply
            = callAndWait(QDBusMessage::createMethodCall(itemService(), path, QStringLiteral("com.canonical.dbusmenu"),
                              QStringLiteral("GetLayout"))
                << 0 << -1 << QStringList());
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
            qWarning() << "GetLayout failed:" << reply.errorMessage();
            return {};
        }
        m_menuPath = path;
        return readNode(reply.arguments().at(1).value<QDBusArgument>());
    }

    // Set by layout() after a successful GetLayout. Event calls and the LayoutUpdated connection
    // use it, so layout() has to succeed before them.
    QString m_menuPath;

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || !QDBusConnection::sessionBus().isConnected()) {
            QSKIP("needs an X display and a session bus (scripts/test provides both)");
        }
        m_watcher = new StatusNotifierWatcher;
        m_watcher->moveToThread(&m_watcherThread);
        m_watcherThread.start();
        bool registered = false;
        // The blocking call waits until the lambda has run on the watcher's thread, which keeps
        // the reference to the local variable valid and its value ready for the check.
        QMetaObject::invokeMethod(
            m_watcher,
            [this, &registered] {
                // A named connection of its own, apart from the sessionBus() the tests use on the
                // main thread, so the two talk as separate bus clients.
                QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "watcher");
                // The object is exported before the name is claimed: whoever sees the name appear
                // can call it at once.
                registered = bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), m_watcher,
                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                     | QDBusConnection::ExportAllProperties)
                    && bus.registerService(watcherService);
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(registered);
        QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(watcherService));
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    }

    void cleanupTestCase()
    {
        if (m_watcher) {
            QMetaObject::invokeMethod(m_watcher, [this] { m_watcher->deleteLater(); });
        }
        m_watcherThread.quit();
        // A QThread must have finished before it is destroyed with the test object. If it was
        // never started, quit() and wait() return at once.
        m_watcherThread.wait();
    }

    void menuIsExportedAndRebuildsKeepTheItem()
    {
        QtTrayFacility tray;
        QStringList chosen;
        tray.destroy();
        tray.initSystemTray(icon("tray_icon.png"));
        tray.setImage(icon("tray_icon.png"));
        tray.createContextMenu({TrayMenuItem::separator(), TrayMenuItem::separator(),
            TrayMenuItem::item(QStringLiteral("设置"), [&] { chosen << "setting"; }), TrayMenuItem::separator(),
            TrayMenuItem::item(QStringLiteral("退出程序"), [&] { chosen << "exit"; })});
        tray.setContextMenu();
        QTRY_VERIFY_WITH_TIMEOUT(!itemService().isEmpty(), 10000);
        QCOMPARE(m_watcher->registrations(), 1);
        QTRY_COMPARE(entries(layout()), (QStringList{"-", "-", "设置", "-", "退出程序"}));

        // Choosing an entry in the panel runs its action.
        const MenuNode root = layout();
        // Index 2 is 设置, after the two separators. Its id comes from the layout just read, since
        // ids need not follow positions.
        const int settingId = root.children.at(2).id;
        // Event takes the id, the event name, a data variant and an unsigned timestamp; 0u rather
        // than 0 keeps the D-Bus signature right.
        callAndWait(QDBusMessage::createMethodCall(
                        itemService(), m_menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"))
            << settingId << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u);
        QTRY_COMPARE(chosen, QStringList{"setting"});

        // A rebuild: the item stays registered once, and the panel reads the new menu.
        tray.destroy();
        tray.initSystemTray(icon("tray_icon.png"));
        tray.setImage(icon("tray_icon_original.png"));
        tray.createContextMenu({TrayMenuItem::item(QStringLiteral("关闭"), [&] { chosen << "close"; }),
            TrayMenuItem::separator(), TrayMenuItem::item(QStringLiteral("设置"), [] {}), TrayMenuItem::separator(),
            TrayMenuItem::item(QStringLiteral("退出程序"), [] {})});
        tray.setContextMenu();
        // Leaves time for a second registration to arrive, so that a count still at 1 means
        // something.
        QTest::qWait(200);
        QCOMPARE(m_watcher->registrations(), 1);
        QTRY_COMPARE(entries(layout()), (QStringList{"关闭", "-", "设置", "-", "退出程序"}));

        // The panel's primary action on the icon arrives as "click".
        QStringList events;
        tray.registerEventHandler([&](const QString& event) { events << event; });
        callAndWait(QDBusMessage::createMethodCall(itemService(), QStringLiteral("/StatusNotifierItem"),
                        QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"))
            << 10 << 10);
        QTRY_COMPARE(events, QStringList{"click"});
    }

    void aCachingPanelSeesEveryRebuildAndItsClicksArrive()
    {
        QtTrayFacility tray;
        QStringList chosen;
        // The inner lambda takes the label by value because the items outlive this call, and the
        // list by reference so that clicks land in the test's own list.
        const auto menu = [&chosen](const QString& first) {
            return QList<TrayMenuItem>{TrayMenuItem::item(first, [&chosen, first] { chosen << first; }),
                TrayMenuItem::separator(), TrayMenuItem::item(QStringLiteral("设置"), [&chosen] { chosen << "设置"; }),
                TrayMenuItem::separator(),
                TrayMenuItem::item(QStringLiteral("退出程序"), [&chosen] { chosen << "退出程序"; })};
        };
        tray.initSystemTray(icon("tray_icon.png"));
        tray.createContextMenu(menu(QStringLiteral("启动")));
        tray.setContextMenu();
        QTRY_VERIFY_WITH_TIMEOUT(!itemService().isEmpty(), 10000);
        QTRY_COMPARE(entries(layout()), (QStringList{"启动", "-", "设置", "-", "退出程序"}));

        CachingPanel panel;
        QVERIFY(QDBusConnection::sessionBus().connect(itemService(), m_menuPath, QStringLiteral("com.canonical.dbusmenu"),
            QStringLiteral("LayoutUpdated"), &panel, SLOT(layoutUpdated(uint, int))));
        MenuNode cached = layout();

        for (const QString& first : {QStringLiteral("关闭"), QStringLiteral("启动")}) {
            const int before = panel.layoutUpdates;
            tray.destroy();
            tray.initSystemTray(icon("tray_icon.png"));
            tray.createContextMenu(menu(first));
            tray.setContextMenu();
            // The panel refreshes only on the signal.
            QTRY_VERIFY(panel.layoutUpdates > before);
            cached = layout();
            QCOMPARE(entries(cached), (QStringList{first, "-", "设置", "-", "退出程序"}));

            // Every entry the panel shows answers a click with its own action.
            chosen.clear();
            // Positions 1 and 3 are separators. The ids are those of the layout read after the
            // signal, as a real panel would send them.
            for (const int index : {0, 2, 4}) {
                callAndWait(QDBusMessage::createMethodCall(itemService(), m_menuPath,
                                QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"))
                    << cached.children.at(index).id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
                    << 0u);
            }
            QTRY_COMPARE(chosen, (QStringList{first, "设置", "退出程序"}));
        }
    }
};

// Written out instead of QTEST_MAIN because QApplication reads QT_QPA_PLATFORM when it is built,
// so the variable has to be set first. With the offscreen platform the program still starts
// without a display and can report the skip.
int main(int argc, char* argv[])
{
    // The real tray needs the X11 platform; without a display the test skips itself.
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    TestTrayStatusNotifier test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traystatusnotifier.moc"
