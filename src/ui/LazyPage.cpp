#include "ui/LazyPage.h"

#include <QVBoxLayout>

LazyPage::LazyPage(Factory factory, QWidget* parent)
    : QWidget(parent)
    , m_factory(std::move(factory))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

QWidget* LazyPage::content()
{
    if (!m_content) {
        m_content = m_factory(this);
        layout()->addWidget(m_content);
        // Made while this page shows: the layout would only queue the content's show, and the
        // page's first frame would be empty.
        if (isVisible()) {
            m_content->show();
        }
        Q_EMIT built(m_content);
    }
    return m_content;
}

void LazyPage::showEvent(QShowEvent* event)
{
    // Before the base class, so the content is there when the page's own show is handled.
    content();
    QWidget::showEvent(event);
}
