#include "ui/NodelistPage.h"

#include "desktop/MessageOverlay.h"
#include "i18n/S.h"
#include "settings/Tasks.h"
#include "state/NodeBloc.h"
#include "ui/NodeListModel.h"
#include "ui/Theme.h"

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
    // A click on a check box toggles it (keyboard toggles do too) and then reports the click on the
    // row; that click is the same tap and is not sent twice.
    connect(m_model, &NodeListModel::checkToggled, this, [this](int row) {
        tap(row);
        m_toggledRow = row;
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
    m_switchLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_switchLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    auto* buttonLayout = new QHBoxLayout(m_switchButton);
    buttonLayout->setContentsMargins(24, 8, 24, 8);
    buttonLayout->addWidget(m_switchLabel);
    connect(m_switchButton, &QPushButton::clicked, this, [this] { fireAndForget(switchAction()); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 32);
    layout->setSpacing(16);
    layout->addWidget(m_listView, 1);
    layout->addWidget(m_switchButton, 0, Qt::AlignHCenter);

    connect(&m_bloc, &NodeBloc::stateEmitted, this, &NodelistPage::getList);
    getList(m_bloc.state());

    // Once the page sits in the window: set the tray up for the connection the store holds now.
    QTimer::singleShot(0, this, [this] {
        const bool connected = m_bloc.state().connectStatus;
        qDebug() << "node_list页面";
        Q_EMIT trayWanted(connected);
    });
}

void NodelistPage::getList(const NodeState& state)
{
    m_model->setState(state);
    showButton(state);
}

void NodelistPage::showButton(const NodeState& state)
{
    QString label = switchText;
    QString html;
    if (state.connectStatus) {
        const QString place = state.connectedNode.place();
        const QString status
            = (m_reconnecting ? S::current().reconnecting() : QStringLiteral("已连接")) + QStringLiteral(": ") + place;
        label += QStringLiteral("\n") + status;
        html = QStringLiteral("<span style=\"font-size:17px; font-weight:bold\">%1</span><br>"
                              "<span style=\"font-size:11px; font-weight:300; color:rgba(255,255,255,0.85)\">%2</span>")
                   .arg(switchText.toHtmlEscaped(), status.toHtmlEscaped());
    } else {
        html = QStringLiteral("<span style=\"font-size:15px\">%1</span>").arg(switchText.toHtmlEscaped());
    }
    const bool connected = state.connectStatus;
    m_switchButton->setStyleSheet(
        QStringLiteral("QPushButton#switchButton { border: none; border-radius: 8px; background-color: %1; }"
                       "QPushButton#switchButton:pressed { background-color: %2; }")
            .arg(connected ? Theme::connected.name() : Theme::selected.name(),
                connected ? Theme::connectedPressed.name() : Theme::selectedPressed.name()));
    m_switchLabel->setText(html);
    m_switchButton->setAccessibleName(label);
    m_switchButton->setMinimumSize(QSize(
        std::max(160, m_switchLabel->sizeHint().width() + 48), std::max(44, m_switchLabel->sizeHint().height() + 16)));
}

void NodelistPage::setReconnecting(bool reconnecting)
{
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
    Q_EMIT nodeTapped(row);
}

QCoro::Task<> NodelistPage::switchAction()
{
    const NodeState& state = m_bloc.state();
    const std::optional<NodeModel> node = state.selectedNode();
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
    if (alive.gone()) {
        co_return;
    }
    Q_EMIT switchFinished(switched ? _switchSuccessNotification : _switchFailedNotification);
}
