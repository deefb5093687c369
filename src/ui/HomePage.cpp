/*
 * Lays out the window's content and ties it to the store and the window controller. A click on a
 * menu entry only adds an event to the store; the state that comes back goes through redraw(),
 * which sets the entries' texts and highlight and selects the page. The second page is built later
 * than the rest, so both redraw() and buildNodeListPage() apply the selected index. The close
 * button and the window's close and minimise signals all end in hiding the window.
 */
#include "ui/HomePage.h"

#include "desktop/FirstFrame.h"
#include "desktop/WindowController.h"
#include "i18n/S.h"
#include "state/NodeBloc.h"
#include "ui/LoginService.h"
#include "ui/SideMenuEntry.h"
#include "ui/Theme.h"

#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace
{
    constexpr int sideMenuShare = 1;
    constexpr int pageAreaShare = 4;
    constexpr int dividerInset = 8;

    QIcon closeIcon()
    {
        // Drawn at twice the 24 pixel size the button shows, so the cross stays sharp on a screen
        // with a scale of 2.
        QPixmap pixmap(48, 48);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(14, 14, 34, 34);
        painter.drawLine(34, 14, 14, 34);
        return QIcon(pixmap);
    }
}

HomePage::HomePage(NodeBloc& bloc, Messenger& messenger, WindowController& windowController,
    const PageFactory& nodeListPage, QWidget* parent)
    : QWidget(parent)
    , m_bloc(bloc)
    , m_windowController(windowController)
    , m_closeButton(new QToolButton(this))
    , m_pageArea(new QStackedWidget(this))
{
    qDebug().noquote() << "home页面";

    // Title bar: no title text and no back button, only the close button at the leading edge.
    auto* titleBar = new QWidget(this);
    titleBar->setObjectName(QStringLiteral("titleBar"));
    titleBar->setFixedHeight(Theme::titleBarHeight);
    titleBar->setAutoFillBackground(true);
    QPalette titlePalette = titleBar->palette();
    titlePalette.setColor(QPalette::Window, Theme::primary);
    titleBar->setPalette(titlePalette);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    m_closeButton->setIcon(closeIcon());
    m_closeButton->setIconSize(QSize(24, 24));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    // The button shows an icon only; screen readers read what it does.
    m_closeButton->setAccessibleName(QStringLiteral("关闭"));
    m_closeButton->setToolTip(QStringLiteral("关闭"));
    auto* titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(4, 0, 4, 0);
    titleLayout->addWidget(m_closeButton);
    titleLayout->addStretch();
    connect(m_closeButton, &QToolButton::clicked, this, [this] { m_windowController.hide(); });

    auto* sideMenu = new QWidget(this);
    sideMenu->setObjectName(QStringLiteral("sideMenu"));
    sideMenu->setAutoFillBackground(true);
    QPalette menuPalette = sideMenu->palette();
    menuPalette.setColor(QPalette::Window, Qt::white);
    sideMenu->setPalette(menuPalette);
    auto* menuLayout = new QVBoxLayout(sideMenu);
    menuLayout->setContentsMargins(0, 0, 0, 0);
    menuLayout->setSpacing(0);
    for (int index = 0; index < 2; ++index) {
        // Dividers go between entries only, so the first entry has none above it. The menu's
        // layout has no margins, hence the extra layout that insets the line at both ends.
        if (index > 0) {
            auto* divider = new QFrame(sideMenu);
            divider->setFixedHeight(1);
            divider->setAutoFillBackground(true);
            QPalette dividerPalette = divider->palette();
            dividerPalette.setColor(QPalette::Window, Theme::divider);
            divider->setPalette(dividerPalette);
            auto* inset = new QHBoxLayout;
            inset->setContentsMargins(dividerInset, 0, dividerInset, 0);
            inset->addWidget(divider);
            menuLayout->addLayout(inset);
        }
        auto* entry = new SideMenuEntry(sideMenu);
        entry->setObjectName(QStringLiteral("menuEntry%1").arg(index));
        connect(entry, &SideMenuEntry::clicked, this, [this, index] {
            // A click on the entry already selected adds no event. For the other one, highlight
            // and page change in redraw(), not here.
            if (index != m_bloc.state().menuIndex) {
                m_bloc.add(UpdateMenuIndexEvent{index});
            }
        });
        menuLayout->addWidget(entry);
        m_entries.append(entry);
    }
    menuLayout->addStretch();

    // Both pages stay alive once built, so typed text and list positions survive switches. The
    // node list page is hidden at start; it and the tray it sets up come right after the window's
    // first frame, or at once when it is wanted earlier.
    m_pages = {new LoginService(bloc, messenger, m_pageArea)};
    m_pageArea->addWidget(m_pages.first());
    // The factory is captured by copy: the constructor's reference may no longer be valid when the
    // build runs.
    FirstFrame::later(this, [this, nodeListPage] { buildNodeListPage(nodeListPage); });

    // The side menu takes one fifth of the width whatever the entries' texts need.
    sideMenu->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_pageArea->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // With the width hints ignored, the shares alone divide the row: at a width of 500 the menu
    // gets 100 and the page area 400.
    body->addWidget(sideMenu, sideMenuShare);
    body->addWidget(m_pageArea, pageAreaShare);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(titleBar);
    layout->addLayout(body, 1);

    // Listening ends with the page: the connections go when it is destroyed.
    connect(&m_windowController, &WindowController::windowClose, this, &HomePage::onWindowClose);
    connect(&m_windowController, &WindowController::windowMinimize, this, &HomePage::onWindowMinimize);
    // Comes after both window signals are connected, so the handlers are in place before closing
    // is held back.
    _closeApp();

    connect(&m_bloc, &NodeBloc::stateEmitted, this, &HomePage::redraw);
    // The signal tells only of states emitted from now on. Without this call the entries would
    // have no text or highlight until the next one.
    redraw(m_bloc.state());
}

void HomePage::buildNodeListPage(const PageFactory& nodeListPage)
{
    // Keeps the page from being built twice, which would put a second node list into the stack.
    if (m_pages.size() > 1) {
        return;
    }
    m_pages.append(nodeListPage(m_pageArea));
    m_pageArea->addWidget(m_pages.last());
    // The store may have selected index 1 while there was no page for it. QStackedWidget ignores
    // an index without a page, so the selection is applied again once the page has joined.
    m_pageArea->setCurrentIndex(m_bloc.state().menuIndex);
}

LoginService* HomePage::loginService() const
{
    // On an empty list value(0) gives null instead of failing, and the cast passes the null on.
    return qobject_cast<LoginService*>(m_pages.value(0));
}

void HomePage::_closeApp()
{
    m_windowController.setPreventClose(true);
    update();
}

void HomePage::redraw(const NodeState& state)
{
    const S s = S::current();
    // One text for each entry, in the order the constructor made them. An added entry needs its
    // text here as well, since the loop below reads texts[index] for each entry.
    const QStringList texts{s.setting(), s.node()};
    for (int index = 0; index < m_entries.size(); ++index) {
        m_entries[index]->setText(texts[index]);
        m_entries[index]->setHighlighted(index == state.menuIndex);
    }
    // The selected page is not built yet: with one page in the list, index 1 meets 1 >= 1. The
    // waiting build has to run before the index is set below, or the stack would stay on the
    // settings page.
    if (state.menuIndex >= m_pages.size()) {
        FirstFrame::release();
    }
    m_pageArea->setCurrentIndex(state.menuIndex);
}

void HomePage::onWindowClose()
{
    m_windowController.hide();
}

void HomePage::onWindowMinimize()
{
    m_windowController.hide();
}
