#include "app/MyApp.h"

#include "desktop/MessageOverlay.h"
#include "state/NodeBloc.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

MyApp::MyApp(QWidget* window, QObject* parent)
    : QObject(parent)
    , m_bloc(new NodeBloc(this))
{
    window->setWindowTitle(QString::fromLatin1(title));
    auto* layout = new QVBoxLayout(window);
    auto* placeholder = new QLabel(QString::fromLatin1(title), window);
    placeholder->setAlignment(Qt::AlignCenter);
    layout->addWidget(placeholder);
    m_overlay = new MessageOverlay(window);
}
