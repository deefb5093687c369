/*
 * Shows the store's node list, measures the latency of its rows and runs the switch to the
 * selected node. Each state the store emits passes through getList, which updates rows, button and
 * latency controls and decides whether a measurement starts, stops or waits. Taps go the other
 * way, as events to the store, and come back as a new state. A round is wanted until testLatency
 * can start it, which takes a list with rows and no tunnel.
 */
#include "ui/NodelistPage.h"

#include "base/Tasks.h"
#include "desktop/MessageOverlay.h"
#include "i18n/S.h"
#include "net/LatencyProbe.h"
#include "state/NodeBloc.h"
#include "ui/NodeListModel.h"
#include "ui/NodeRowDelegate.h"
#include "ui/Theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace
{
    const QString switchText = QStringLiteral("切换 ");
}

// Members are initialised in the order the header declares them, so m_switchButton must stay
// declared before m_switchLabel, which takes it as its parent.
NodelistPage::NodelistPage(NodeBloc& bloc, Messenger& messages, SwitchNode switchNode, QWidget* parent)
    : QWidget(parent)
    , _switchSuccessNotification(Notifications::switchSuccess())
    , _switchFailedNotification(Notifications::switchFailed())
    , m_bloc(bloc)
    , m_messages(messages)
    , m_switchNode(std::move(switchNode))
    , m_model(new NodeListModel(this))
    , m_listView(new QListView(this))
    , m_switchButton(new QPushButton(this))
    , m_switchLabel(new QLabel(m_switchButton))
    , m_probe(new LatencyProbe(this))
    , m_latencyCaption(new QLabel(this))
    , m_testButton(new QPushButton(this))
    , m_ageTimer(new QTimer(this))
{
    m_listView->setObjectName(QStringLiteral("nodeListView"));
    m_listView->setModel(m_model);
    // Every row has the same height, so long lists lay out without measuring each row.
    m_listView->setUniformItemSizes(true);
    m_listView->setSelectionMode(QAbstractItemView::NoSelection);
    m_listView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_listView->setFrameShape(QFrame::NoFrame);
    m_listView->setStyleSheet(QStringLiteral("QListView::item { padding: 8px 12px; }"));
    // The view does not take ownership of a delegate; the parent given here is what deletes it.
    m_listView->setItemDelegate(new NodeRowDelegate(m_listView));
    // A click on a check box toggles it (keyboard toggles do too) and then reports the click on the
    // row; that click is the same tap and is not sent twice.
    connect(m_model, &NodeListModel::checkToggled, this, [this](int row) {
        tap(row);
        m_toggledRow = row;
        // A keyboard toggle has no click after it. The mark is dropped when control returns to the
        // event loop, so that a later real click on the same row is not swallowed.
        QTimer::singleShot(0, this, [this] { m_toggledRow = -1; });
    });
    connect(m_listView, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.row() == m_toggledRow) {
            m_toggledRow = -1;
            return;
        }
        tap(index.row());
    });

    m_switchButton->setObjectName(QStringLiteral("switchButton"));
    m_switchButton->setCursor(Qt::PointingHandCursor);
    m_switchLabel->setAlignment(Qt::AlignCenter);
    m_switchLabel->setTextFormat(Qt::RichText);
    // The label covers the button's face; without this it would be the target of the presses meant
    // for the button.
    m_switchLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_switchLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    auto* buttonLayout = new QHBoxLayout(m_switchButton);
    buttonLayout->setContentsMargins(24, 8, 24, 8);
    buttonLayout->addWidget(m_switchLabel);
    connect(m_switchButton, &QPushButton::clicked, this, [this] { fireAndForget(switchAction()); });

    // Above the list: what the figures measure, and the control that measures again.
    m_latencyCaption->setObjectName(QStringLiteral("latencyCaption"));
    m_latencyCaption->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(Theme::hint.name()));
    m_testButton->setObjectName(QStringLiteral("testButton"));
    m_testButton->setFlat(true);
    m_testButton->setCursor(Qt::PointingHandCursor);
    m_testButton->setStyleSheet(QStringLiteral("QPushButton#testButton { color: %1; padding: 2px 10px; }"
                                               "QPushButton#testButton:disabled { color: %2; }")
                                    .arg(Theme::selected.name(), Theme::latencyStale.name()));
    connect(m_testButton, &QPushButton::clicked, this, &NodelistPage::testLatency);
    // Row numbers from the probe are positions in m_latencyList. They fit the model's rows because
    // getList gives both the same node list.
    connect(m_probe, &LatencyProbe::measured, m_model, &NodeListModel::setLatency);
    connect(m_model, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) {
            if (roles.contains(Qt::AccessibleTextRole)) {
                announceRows(first.row(), last.row());
            }
        });
    connect(m_probe, &LatencyProbe::runningChanged, this, &NodelistPage::showLatencyControls);
    // A figure that passes the ten-minute freshFor limit is thus redrawn with its age about half a
    // minute later at most.
    m_ageTimer->setInterval(std::chrono::seconds(30));
    connect(m_ageTimer, &QTimer::timeout, m_model, &NodeListModel::refreshLatencies);
    m_ageTimer->start();
    auto* latencyRow = new QHBoxLayout;
    latencyRow->setContentsMargins(12, 0, 0, 0);
    latencyRow->addWidget(m_latencyCaption, 1);
    latencyRow->addWidget(m_testButton);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 32);
    layout->setSpacing(16);
    layout->addLayout(latencyRow);
    layout->addWidget(m_listView, 1);
    layout->addWidget(m_switchButton, 0, Qt::AlignHCenter);

    // The signal brings later states only, so the present one is fetched by hand. The page is not
    // visible yet, so this first call leaves the measurement to showEvent.
    connect(&m_bloc, &NodeBloc::stateEmitted, this, &NodelistPage::getList);
    getList(m_bloc.state());

    // Once the page sits in the window: set the tray up for the connection the store holds now.
    QTimer::singleShot(0, this, [this] {
        // Read when the timer fires, not at construction. By then whoever created the page has had
        // the chance to connect to trayWanted.
        const bool connected = m_bloc.state().connectStatus;
        qDebug() << "node_list页面";
        Q_EMIT trayWanted(connected);
    });
}

void NodelistPage::getList(const NodeState& state)
{
    // Compared before m_connected is overwritten: only the step from down to up counts, not each
    // state that arrives while the tunnel stays up.
    const bool tunnelCameUp = state.connectStatus && !m_connected;
    m_connected = state.connectStatus;
    m_model->setState(state);
    showButton(state);
    // An equal list keeps its figures and any round in progress, so a state that changes only
    // something else does not start the measurement over. An empty list also withdraws a round
    // still waiting.
    if (state.nodeModel != m_latencyList) {
        m_latencyList = state.nodeModel;
        m_probe->cancel();
        m_latencyWanted = !m_latencyList.isEmpty();
    }
    // From here on a handshake to another node would run through the tunnel: its figure would lie.
    // The rows it leaves without a figure are measured once the tunnel is down again.
    if (tunnelCameUp && m_probe->running()) {
        m_probe->cancel();
        m_latencyWanted = true;
    }
    if (state.local != m_language) {
        m_language = state.local;
        m_model->refreshLatencies();
    }
    // A page under another one, or a hidden window, measures when it shows.
    if (m_latencyWanted && isVisible()) {
        testLatency();
    }
    showLatencyControls();
}

// Picks up a round that getList had to put off because the page was not visible.
void NodelistPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_latencyWanted) {
        testLatency();
    }
}

void NodelistPage::testLatency()
{
    if (m_connected || m_latencyList.isEmpty()) {
        return;
    }
    // Cleared only past the check above, so a request that cannot run yet is kept for later.
    m_latencyWanted = false;
    // Old figures go first: a row that has not answered yet then shows none, instead of one from
    // the round before.
    m_model->clearLatencies();
    m_probe->measure(m_latencyList);
}

void NodelistPage::announceRows(int first, int last)
{
    // Without an assistive client, or with the list hidden, nobody hears the events, so the
    // lookups below are skipped.
    if (!QAccessible::isActive() || !m_listView->isVisible()) {
        return;
    }
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(m_listView);
    QAccessibleTableInterface* table = list ? list->tableInterface() : nullptr;
    // The position is in viewport coordinates, so this is the topmost row on screen after any
    // scrolling. An empty list gives an invalid index and ends the call below.
    const QModelIndex top = m_listView->indexAt(QPoint(0, 0));
    if (!table || !top.isValid()) {
        return;
    }
    // Only the rows on screen: a reader meets the others afresh when it scrolls to them, and a
    // round over 20,000 rows must not make 20,000 events.
    const QModelIndex bottom = m_listView->indexAt(QPoint(0, m_listView->viewport()->height() - 1));
    // With rows 40 to 59 on screen, a change of rows 0 to 19999 shrinks to 20 events, and a change
    // of row 7 alone gives first 40 and last 7, so the loop does not run. When the list ends above
    // the bottom edge, there is no row at that point and the last row of the model is the limit.
    first = std::max(first, top.row());
    last = std::min(last, bottom.isValid() ? bottom.row() : m_model->rowCount() - 1);
    for (int row = first; row <= last; ++row) {
        if (QAccessibleInterface* cell = table->cellAt(row, 0)) {
            QAccessibleEvent changed(cell, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&changed);
        }
    }
}

// Runs after each state and whenever the probe starts or stops. The texts are fetched anew each
// time, so a changed language reaches the caption and button too.
void NodelistPage::showLatencyControls()
{
    const S texts = S::current();
    m_latencyCaption->setText(texts.latencyCaption());
    m_latencyCaption->setAccessibleName(texts.latencyCaption());
    const bool running = m_probe->running();
    const QString label = running ? texts.latencyTesting() : texts.latencyTest();
    m_testButton->setText(label);
    m_testButton->setAccessibleName(label);
    // The same conditions as in testLatency, and also no round in progress. The tooltip below
    // tells why the button is off while connected.
    m_testButton->setEnabled(!m_connected && !running && !m_latencyList.isEmpty());
    const QString why = m_connected ? texts.latencyPausedWhileConnected() : texts.latencyCaption();
    m_testButton->setToolTip(why);
    m_testButton->setAccessibleDescription(why);
}

// Builds the text twice: as rich text for the label that is seen, and as plain text for the
// accessible name, since the button itself has no text. Connected, both get a second line with the
// status and the node's place.
void NodelistPage::showButton(const NodeState& state)
{
    QString label = switchText;
    QString html;
    if (state.connectStatus) {
        const QString place = state.connectedNode.place();
        const QString status
            = (m_reconnecting ? S::current().reconnecting() : QStringLiteral("已连接")) + QStringLiteral(": ") + place;
        label += QStringLiteral("\n") + status;
        // The label reads its text as HTML, so a place holding "<" or "&" must be escaped to
        // appear as written. Both values go into one arg call, which fills them in a single pass;
        // a "%1" inside a place name is then left alone.
        html = QStringLiteral("<span style=\"font-size:17px; font-weight:bold\">%1</span><br>"
                              "<span style=\"font-size:11px; font-weight:300; color:rgba(255,255,255,0.85)\">%2</span>")
                   .arg(switchText.toHtmlEscaped(), status.toHtmlEscaped());
    } else {
        html = QStringLiteral("<span style=\"font-size:15px\">%1</span>").arg(switchText.toHtmlEscaped());
    }
    const bool connected = state.connectStatus;
    // The selector names the button, so these rules do not reach the label inside it.
    m_switchButton->setStyleSheet(
        QStringLiteral("QPushButton#switchButton { border: none; border-radius: 8px; background-color: %1; }"
                       "QPushButton#switchButton:pressed { background-color: %2; }")
            .arg(connected ? Theme::connected.name() : Theme::selected.name(),
                connected ? Theme::connectedPressed.name() : Theme::selectedPressed.name()));
    m_switchLabel->setText(html);
    m_switchButton->setAccessibleName(label);
    // Must follow setText, as the label's size hint depends on it. The 48 and 16 are the layout's
    // margins, 24 and 8 on both sides. A label of 100 by 20 gives the floor of 160 by 44; one of
    // 150 by 40 gives 198 by 56.
    m_switchButton->setMinimumSize(QSize(
        std::max(160, m_switchLabel->sizeHint().width() + 48), std::max(44, m_switchLabel->sizeHint().height() + 16)));
}

void NodelistPage::setReconnecting(bool reconnecting)
{
    // The flag outlives single states: showButton reads it on each redraw, but it shows only while
    // connected.
    if (reconnecting != m_reconnecting) {
        m_reconnecting = reconnecting;
        showButton(m_bloc.state());
    }
}

void NodelistPage::tap(int row)
{
    // Whatever the check box would become: the store selects the row, and a tap on the checked
    // row leaves it checked.
    m_bloc.add(UpdateNodeIndexEvent{row});
    // Sent for a tap on the already selected row as well.
    Q_EMIT nodeTapped(row);
}

QCoro::Task<> NodelistPage::switchAction()
{
    // Used only before the co_await; the store may hold another state once the switch has ended.
    const NodeState& state = m_bloc.state();
    const std::optional<NodeModel> node = state.selectedNode();
    // Nothing selected: the press ends without a message or a notification.
    if (!node) {
        co_return;
    }
    // Only the address counts: another entry for the same server is the same connection.
    if (state.connectStatus && state.connectedNode.ip == node->ip) {
        m_messages.success(
            QStringLiteral("您已经连接: ") + state.connectedNode.place() + QStringLiteral(", 无需切换！"),
            MessageOverlay::defaults().displayTime);
        co_return;
    }
    // The core about to start takes the routes: a handshake still running would time the tunnel.
    m_probe->cancel();
    // The page can be destroyed while the switch runs. The callable is copied into this frame
    // because a coroutine lambda's captures live in the callable, and m_switchNode would go with
    // the page.
    const Alive alive(this);
    const auto switchNode = m_switchNode;
    bool switched = false;
    try {
        co_await switchNode();
        switched = true;
    } catch (const std::exception& e) {
        qDebug() << "switch failed:" << e.what();
    } catch (...) {
        qDebug() << "switch failed";
    }
    // Must come before any use of a member: both notifications and the signal belong to the page.
    if (alive.gone()) {
        co_return;
    }
    Q_EMIT switchFinished(switched ? _switchSuccessNotification : _switchFailedNotification);
}
