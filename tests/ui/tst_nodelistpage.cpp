/*
 * Drives a node list page inside a real, shown window and checks what it displays, selects and
 * emits. Each test starts from a new temporary home, window, store and page; it feeds events to
 * the store, lets the event loop run, then reads the list model, the button or a shared string
 * log. The log takes the steps of an injected switch coroutine as well as the page's tray and
 * notification signals, so one comparison checks both what happened and in which order. Tests that
 * press the button clear the log first, because starting a page has already written a tray line to
 * it.
 */
#include "TestSupport.h"
#include "desktop/MessageOverlay.h"
#include "fixtures/RecordingMessenger.h"
#include "state/NodeBloc.h"
#include "ui/NodeListModel.h"
#include "ui/NodelistPage.h"

#include <QCoroTimer>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>

#include <algorithm>
#include <stdexcept>

namespace
{
    // The host is derived from the address, so two nodes built with the same ip share a host too.
    // A case that needs the same address under another host has to change the field by hand.
    NodeModel node(const QString& ip, const QString& country, const QString& city, int port = 443)
    {
        return NodeModel{ip, ip + ".example", "secret", port, country, city};
    }

    const NodeModel tokyo = node("10.0.0.1", "日本", "东京");
    const NodeModel osaka = node("10.0.0.2", "日本", "大阪");
    const NodeModel seoul = node("10.0.0.3", "韩国", "首尔");
    // Another entry for Tokyo's server: same address, other port and names.
    const NodeModel tokyoAlias = node("10.0.0.1", "日本", "东京-备用", 8443);

    // Two passes of the event loop, so that work queued during the first is delivered by the
    // second. It does not sit out timers such as the 30 ms pause in recordedSwitch; tests that
    // depend on those wait for them separately.
    void settle()
    {
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }

    // The task starts running when called, so "switch" is in the log before the press that caused
    // it returns. The coroutine keeps the log pointer across its pause, so the list must outlive
    // it; fail is a copy taken at the call.
    QCoro::Task<> recordedSwitch(QStringList* log, bool fail)
    {
        log->append(QStringLiteral("switch"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        if (fail) {
            // The exception leaves before the last append, so a failed run logs "switch" without
            // "switched".
            throw std::runtime_error("ps -A failed");
        }
        log->append(QStringLiteral("switched"));
    }
}

class TestNodelistPage : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<QWidget> m_window;
    // These three pointers own nothing: init() creates the objects with m_window as parent, and
    // they dangle once cleanup() has reset the window.
    NodeBloc* m_bloc = nullptr;
    MessageOverlay* m_overlay = nullptr;
    NodelistPage* m_page = nullptr;
    QStringList m_log;
    bool m_switchFails = false;

    // All events are added in the given order before the loop is allowed to settle, so callers put
    // a list ahead of the index that refers to it.
    void apply(std::initializer_list<NodeEvent> events)
    {
        for (const NodeEvent& event : events) {
            m_bloc->add(event);
        }
        settle();
    }

    // Collects the titles of all checked rows instead of stopping at the first, so an old check
    // left behind after a selection change makes the comparison fail.
    QStringList checkedRows() const
    {
        QStringList rows;
        const QAbstractItemModel* model = m_page->listView()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 0).data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked) {
                rows << model->index(row, 0).data().toString();
            }
        }
        return rows;
    }

    // visualRect() answers in viewport coordinates and item views take their mouse input there, so
    // the click goes to the viewport and not to the view itself.
    void clickRow(int row, bool onCheckBox)
    {
        QListView* view = m_page->listView();
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        const QPoint at = onCheckBox ? checkBoxCentre(row) : QPoint(rect.right() - 20, rect.center().y());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        settle();
    }

    // Where the style draws the row's check box.
    QPoint checkBoxCentre(int row) const
    {
        QListView* view = m_page->listView();
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.rect = view->visualRect(view->model()->index(row, 0));
        // The style reserves space for an indicator only when HasCheckIndicator is set; without it
        // the rectangle asked for below would be empty and the click would miss the box.
        option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        option.index = view->model()->index(row, 0);
        option.text = option.index.data().toString();
        option.checkState = Qt::Unchecked;
        return view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view).center();
    }

    // A page over the test's store in the window, its switch and signals writing to the log.
    NodelistPage* makePage(Messenger& messages)
    {
        // The page keeps working with the messenger after this returns, so the caller's messenger
        // must outlive the page. The tests expect the first trayWanted to reach the connection
        // below, which requires the page to emit it after its constructor has finished.
        auto* page = new NodelistPage(
            *m_bloc, messages, [this] { return recordedSwitch(&m_log, m_switchFails); }, m_window.get());
        connect(page, &NodelistPage::trayWanted, this,
            [this](bool connected) { m_log << QStringLiteral("tray %1").arg(connected); });
        connect(page, &NodelistPage::switchFinished, this, [this](const NodelistPage::SwitchNotification& n) {
            // The five values are filled in by one arg() call, so a percent sign inside a title or
            // body is not taken for a placeholder. An empty subtitle leaves the line ending in
            // "subtitle=".
            m_log << QStringLiteral("notify %1 %2 %3 title=%4 subtitle=%5")
                         .arg(n.identifier, n.body, n.silent ? "silent" : "sound", n.title, n.subtitle);
        });
        page->resize(m_window->size());
        // A child added to a window that is already visible stays hidden until shown explicitly,
        // which matters for pages made in the middle of a test.
        page->show();
        return page;
    }

    // Reads the colour from the rendered button, near its left edge at half height, to hit the
    // background and not the label's text.
    QColor buttonColour() const
    {
        QPushButton* button = m_page->switchButton();
        return button->grab().toImage().pixelColor(6, button->height() / 2);
    }

private Q_SLOTS:
    // The temporary home comes first so that it is in place when the store and page are built, and
    // the log is emptied before the page can write to it. The final settle() lets the page's start
    // run, so every test begins with its tray line logged.
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_window = std::make_unique<QWidget>();
        m_window->resize(600, 500);
        m_bloc = new NodeBloc(m_window.get());
        m_overlay = new MessageOverlay(m_window.get());
        m_log.clear();
        m_switchFails = false;
        m_page = makePage(*m_overlay);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        settle();
    }

    // The window goes first and takes its child objects with it, while the temporary home still
    // exists.
    void cleanup()
    {
        m_window.reset();
        m_home.reset();
    }

    void startSetsTheTrayUpOnce()
    {
        QCOMPARE(m_log, QStringList{"tray 0"});
        // A later page start reads the store's flag at that time.
        apply({UpdateConnectStatusEvent{true}});
        auto* second = new NodelistPage(*m_bloc, *m_overlay, {}, m_window.get());
        connect(second, &NodelistPage::trayWanted, this,
            [this](bool connected) { m_log << QStringLiteral("second tray %1").arg(connected); });
        settle();
        // The first page is still alive when the status changes, so this also checks that it does
        // not ask for the tray a second time.
        QCOMPARE(m_log, (QStringList{"tray 0", "second tray 1"}));
    }

    void rowsAndChecks_data()
    {
        QTest::addColumn<QList<QList<NodeModel>>>("lists");
        QTest::addColumn<int>("nodeIndex");
        // The page is built once the store holds the state, as when the tray opens the settings.
        QTest::addColumn<bool>("pageAfter");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("checked");
        const QStringList three{"日本--东京", "日本--大阪", "韩国--首尔"};
        // No lists means the loop in the test applies nothing, not even the index. The next case
        // differs: it holds one empty list, which is sent to the store.
        QTest::newRow("initial state") << QList<QList<NodeModel>>{} << 0 << false << QStringList{} << QStringList{};
        QTest::newRow("empty list") << QList<QList<NodeModel>>{{}} << 0 << false << QStringList{} << QStringList{};
        QTest::newRow("first of three") << QList<QList<NodeModel>>{{tokyo, osaka, seoul}} << 0 << false << three
                                        << QStringList{"日本--东京"};
        QTest::newRow("last of three") << QList<QList<NodeModel>>{{tokyo, osaka, seoul}} << 2 << false << three
                                       << QStringList{"韩国--首尔"};
        QTest::newRow("last of three, page built after")
            << QList<QList<NodeModel>>{{tokyo, osaka, seoul}} << 2 << true << three << QStringList{"韩国--首尔"};
        // The index is sent after each list. In the second round it is 2 again while the list has
        // one row, so no row is checked and the button has nothing to switch to.
        QTest::newRow("index beyond a shorter new list") << QList<QList<NodeModel>>{{tokyo, osaka, seoul}, {osaka}} << 2
                                                         << false << QStringList{"日本--大阪"} << QStringList{};
    }
    void rowsAndChecks()
    {
        QFETCH(QList<QList<NodeModel>>, lists);
        QFETCH(int, nodeIndex);
        QFETCH(bool, pageAfter);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, checked);
        if (pageAfter) {
            // Removes the page made by init(), so that the one built later can learn the state
            // only from the store. m_page is not used again until it has been reassigned.
            delete m_page;
        }
        for (const QList<NodeModel>& list : lists) {
            apply({AddNodeEvent{list}, UpdateNodeIndexEvent{nodeIndex}});
        }
        if (pageAfter) {
            m_page = makePage(*m_overlay);
            settle();
        }
        const QAbstractItemModel* model = m_page->listView()->model();
        QStringList shown;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            shown << index.data().toString();
            // A screen reader hears the row's title first; a measured row adds its figure after it.
            const QString spoken = index.data(Qt::AccessibleTextRole).toString();
            QVERIFY2(spoken == index.data().toString() || spoken.startsWith(index.data().toString() + ", "),
                qPrintable(spoken));
        }
        QCOMPARE(shown, rows);
        QCOMPARE(checkedRows(), checked);

        // Pressing the button with nothing selectable does nothing.
        if (checked.isEmpty()) {
            m_log.clear();
            // A switch would log its first step during the press itself, so a single settle() is
            // enough to show that none was started.
            m_page->switchButton()->click();
            settle();
            QCOMPARE(m_log, QStringList());
            QVERIFY(!m_overlay->isShowing());
        }
    }

    void tappingARowSelectsIt_data()
    {
        QTest::addColumn<bool>("onCheckBox");
        QTest::newRow("title") << false;
        QTest::newRow("check box") << true;
    }
    void tappingARowSelectsIt()
    {
        QFETCH(bool, onCheckBox);
        apply({AddNodeEvent{{tokyo, osaka, seoul}}});
        // The spies are created after the list is stored, so their counts cover the taps alone.
        QSignalSpy emitted(m_bloc, &NodeBloc::stateEmitted);
        QSignalSpy toggled(qobject_cast<NodeListModel*>(m_page->listView()->model()), &NodeListModel::checkToggled);
        QSignalSpy taps(m_page, &NodelistPage::nodeTapped);

        clickRow(1, onCheckBox);
        // One tap, one event, whichever part of the row was hit.
        QCOMPARE(toggled.size(), onCheckBox ? 1 : 0);
        QCOMPARE(taps.size(), 1);
        QCOMPARE(taps.at(0).at(0).toInt(), 1);
        QCOMPARE(m_bloc->state().nodeIndex, 1);
        QCOMPARE(checkedRows(), QStringList{"日本--大阪"});
        QCOMPARE(emitted.size(), 1);

        // The checked row stays checked; the store sees the same state and emits nothing.
        clickRow(1, onCheckBox);
        QCOMPARE(taps.size(), 2);
        QCOMPARE(m_bloc->state().nodeIndex, 1);
        QCOMPARE(checkedRows(), QStringList{"日本--大阪"});
        QCOMPARE(emitted.size(), 1);

        clickRow(2, onCheckBox);
        QCOMPARE(checkedRows(), QStringList{"韩国--首尔"});
    }

    void movingTheSelectionRedrawsBothRows()
    {
        apply({AddNodeEvent{{tokyo, osaka, seoul}}});
        QCOMPARE(checkedRows(), QStringList{"日本--东京"});
        QSignalSpy changed(m_page->listView()->model(), &QAbstractItemModel::dataChanged);
        apply({UpdateNodeIndexEvent{2}});
        // The view repaints only the rows it is told of: the old check box would stay drawn.
        QList<int> rows;
        // Each emission names a range from its first to its last row. Two emissions 0..0 and 2..2
        // expand to {0, 2} and pass; a single 0..2 would give {0, 1, 2} and fail, since row 1 did
        // not change.
        for (const QList<QVariant>& emission : changed) {
            for (int row = emission.at(0).toModelIndex().row(); row <= emission.at(1).toModelIndex().row(); ++row) {
                rows << row;
            }
        }
        // Sorted because the order in which the two rows are announced does not matter.
        std::sort(rows.begin(), rows.end());
        QCOMPARE(rows, QList<int>({0, 2}));
    }

    void buttonShowsTheConnection_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("not connected") << false << QStringLiteral("切换 ") << QColor("#2196F3");
        QTest::newRow("connected") << true << QStringLiteral("切换 \n已连接: 韩国-首尔") << QColor("#4CAF50");
    }
    void buttonShowsTheConnection()
    {
        QFETCH(bool, connected);
        QFETCH(QString, label);
        QFETCH(QColor, colour);
        // The selection stays at row 0, Tokyo, while Seoul is the connected node, so the label has
        // to follow the connection and not the selection. With connected false the store still
        // holds Seoul, yet the label must not name it.
        apply({AddNodeEvent{{tokyo, seoul}}, UpdateConnectedNodeEvent{seoul}, UpdateConnectStatusEvent{connected}});
        QPushButton* button = m_page->switchButton();
        QVERIFY(button->isEnabled());
        QCOMPARE(button->accessibleName(), label);
        QCOMPARE(m_page->switchLabel()->text().contains("font-weight:bold"), connected);
        QCOMPARE(m_page->switchLabel()->text().contains("已连接: 韩国-首尔"), connected);
        QCOMPARE(buttonColour(), colour);
        // The whole label fits on the button.
        QVERIFY(button->width() >= m_page->switchLabel()->sizeHint().width());
        QVERIFY(button->height() >= m_page->switchLabel()->sizeHint().height());
    }

    void alreadyConnectedNodeIsNotSwitched_data()
    {
        QTest::addColumn<NodeModel>("selected");
        QTest::newRow("the connected node") << tokyo;
        QTest::newRow("another node with the same address") << tokyoAlias;
        // The address is what counts: the host name a server is listed under may differ.
        QTest::newRow("same address, other host") << [] {
            NodeModel renamed = tokyo;
            renamed.host = QStringLiteral("tokyo-2.example");
            return renamed;
        }();
    }
    void alreadyConnectedNodeIsNotSwitched()
    {
        QFETCH(NodeModel, selected);
        // The node under test sits in row 1 and is selected by index; Osaka in row 0 has another
        // address and would be switched to if the index were ignored.
        apply({AddNodeEvent{{osaka, selected}}, UpdateNodeIndexEvent{1}, UpdateConnectedNodeEvent{tokyo},
            UpdateConnectStatusEvent{true}});
        // Through the recording messenger: the overlay would show a message for any display time.
        RecordingMessenger messages;
        // Declared after the messenger, so it is destroyed before it. The settle() that follows
        // lets this page log its own tray line, which is then cleared along with the earlier one.
        const std::unique_ptr<NodelistPage> page(makePage(messages));
        settle();
        m_log.clear();
        page->switchButton()->click();
        settle();
        QCOMPARE(messages.calls(),
            QStringList{QStringLiteral("success:您已经连接: 日本-东京, 无需切换！:%1")
                            .arg(MessageOverlay::defaults().displayTime.count())});
        // Twice the 30 ms pause of recordedSwitch, so a switch that had started would have run to
        // its end and left its lines in the log.
        QTest::qWait(60);
        QCOMPARE(m_log, QStringList());
    }

    void switchRunsAndNotifies_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<NodeModel>("selected");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("notification");
        const QString ok = "notify vantrelSwitchSuccessNotification 代理已经切换! sound title=Vantrel subtitle=";
        const QString failed = "notify vantrelSwitchFailedNotification 代理切换失败! sound title=Vantrel subtitle=";
        QTest::newRow("connected elsewhere") << true << osaka << false << ok;
        // Tokyo is still recorded as the connected node here, but the status is false, so a
        // matching address must not hold the switch back.
        QTest::newRow("not connected, earlier node selected") << false << tokyo << false << ok;
        QTest::newRow("switch fails") << true << osaka << true << failed;
    }
    void switchRunsAndNotifies()
    {
        QFETCH(bool, connected);
        QFETCH(NodeModel, selected);
        QFETCH(bool, fails);
        QFETCH(QString, notification);
        // indexOf() gives 0 for Tokyo and 1 for Osaka; the temporary list must keep the same order
        // as the one sent to the store.
        apply({AddNodeEvent{{tokyo, osaka}}, UpdateNodeIndexEvent{int(QList{tokyo, osaka}.indexOf(selected))},
            UpdateConnectedNodeEvent{tokyo}, UpdateConnectStatusEvent{connected}});
        // The page's callback reads this flag at each press, so setting it after the page was
        // built still takes effect.
        m_switchFails = fails;
        m_log.clear();
        m_page->switchButton()->click();
        // The notification waits for the switch to finish.
        QCOMPARE(m_log, QStringList{"switch"});
        const QStringList expected
            = fails ? QStringList{"switch", notification} : QStringList{"switch", "switched", notification};
        QTRY_COMPARE(m_log, expected);
        // Success and failure are both reported by the notification, so the overlay must stay
        // hidden in either case.
        QVERIFY(!m_overlay->isShowing());

        // A second press posts the same notification again.
        m_log.clear();
        // Shows that the page accepts presses again after a finished switch, a failed one
        // included. The injected switch does not touch the store, so the second press meets the
        // same state as the first.
        m_page->switchButton()->click();
        QTRY_COMPARE(m_log, expected);
    }
};

// Supplies the main function with the application object that widgets need. The generated moc code
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestNodelistPage)
#include "tst_nodelistpage.moc"
