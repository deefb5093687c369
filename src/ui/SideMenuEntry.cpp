/*
 * Paints a menu entry entirely by itself, while QAbstractButton supplies the clicks, keys and
 * text; a changed highlight only schedules a repaint.
 */
#include "ui/SideMenuEntry.h"

#include "ui/Theme.h"

#include <QPainter>

SideMenuEntry::SideMenuEntry(QWidget* parent)
    : QAbstractButton(parent)
{
    setFixedHeight(Theme::menuEntryHeight);
    // Reached with Tab but not focused by a click, so the mouse does not bring up the dotted
    // frame.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void SideMenuEntry::setHighlighted(bool highlighted)
{
    if (m_highlighted != highlighted) {
        m_highlighted = highlighted;
        update();
    }
}

QSize SideMenuEntry::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text()) + 16, Theme::menuEntryHeight};
}

void SideMenuEntry::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_highlighted ? Theme::selected : QColor(Qt::white));
    painter.setPen(m_highlighted ? QColor(Qt::white) : QColor(Qt::black));
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(Theme::primary, 1, Qt::DotLine));
        // An outline reaches one pixel past its rectangle's size: in 100 by 40 it runs from 1 to
        // 98 and 1 to 38, one pixel inside each edge.
        painter.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}
