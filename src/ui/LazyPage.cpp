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
        Q_EMIT built(m_content);
    }
    return m_content;
}

void LazyPage::showEvent(QShowEvent* event)
{
    // Before the base class: the content shows with this first frame of the page, not one after.
    content();
    QWidget::showEvent(event);
}
