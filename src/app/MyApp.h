#pragma once

#include <QObject>
#include <QPointer>

class MessageOverlay;
class NodeBloc;
class QWidget;

// The root of the user interface: owns the node store and the window's content, with the message
// overlay over every screen.
class MyApp final : public QObject
{
    Q_OBJECT

public:
    static constexpr auto title = "Vantrel Desktop";

    explicit MyApp(QWidget* window, QObject* parent = nullptr);

    NodeBloc& bloc() const { return *m_bloc; }
    MessageOverlay& overlay() const { return *m_overlay; }

private:
    Q_DISABLE_COPY_MOVE(MyApp)

    NodeBloc* m_bloc;
    MessageOverlay* m_overlay;
};
