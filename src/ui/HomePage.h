#pragma once

#include <QList>
#include <QWidget>

#include <functional>

class LoginService;
class Messenger;
class NodeBloc;
class QStackedWidget;
class QToolButton;
class SideMenuEntry;
class WindowController;
struct NodeState;

// The page that fills the window: a slim title bar with a close button, the side menu and the
// page area, which holds the settings page and the node list page, both alive, showing the one
// the store's menuIndex selects. Closing or minimising the window only hides it.
class HomePage final : public QWidget
{
    Q_OBJECT

public:
    // Builds page 1, the node list page, as a child of the given parent.
    using PageFactory = std::function<QWidget*(QWidget* parent)>;

    HomePage(NodeBloc& bloc, Messenger& messenger, WindowController& windowController, const PageFactory& nodeListPage,
        QWidget* parent = nullptr);

    // Index 0 the settings page, index 1 the node list page; made once. Page 1 joins once the
    // window's first frame is painted, or when it is shown.
    const QList<QWidget*>& _pages() const { return m_pages; }
    LoginService* loginService() const;
    QStackedWidget* pageArea() const { return m_pageArea; }
    QToolButton* closeButton() const { return m_closeButton; }
    SideMenuEntry* menuEntry(int index) const { return m_entries.value(index); }

private:
    Q_DISABLE_COPY_MOVE(HomePage)

    void buildNodeListPage(const PageFactory& nodeListPage);
    void _closeApp();
    void redraw(const NodeState& state);
    void onWindowClose();
    void onWindowMinimize();

    NodeBloc& m_bloc;
    WindowController& m_windowController;
    QToolButton* m_closeButton;
    QList<SideMenuEntry*> m_entries;
    QStackedWidget* m_pageArea;
    QList<QWidget*> m_pages;
};
