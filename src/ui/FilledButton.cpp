/*
 * Sizes and paints a push button by hand from the colours and paddings of its Look; clicks, keys
 * and focus handling stay with QPushButton.
 */
#include "ui/FilledButton.h"

#include <QPainter>
#include <QPainterPath>

namespace
{
    constexpr int focusBorderWidth = 2;
}

FilledButton::FilledButton(const QString& text, const Look& look, QWidget* parent)
    : QPushButton(text, parent)
    , m_look(look)
{
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
}

QSize FilledButton::sizeHint() const
{
    const QSize textSize = fontMetrics().size(Qt::TextShowMnemonic, text());
    // With the default paddings a text of 60 by 16 gives 108 by 32. A minimum height of 36 set on
    // the button then raises that to 108 by 36.
    return QSize(textSize.width() + 2 * m_look.paddingX, textSize.height() + 2 * m_look.paddingY)
        .expandedTo(minimumSize());
}

QSize FilledButton::minimumSizeHint() const
{
    return sizeHint();
}

void FilledButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    QPainterPath outline;
    outline.addRoundedRect(area, m_look.radius, m_look.radius);
    painter.fillPath(outline, isDown() ? m_look.pressedFill : m_look.fill);
    if (hasFocus()) {
        // A pen is centred on its path, so the rectangle moves in by half the pen's width, here 1
        // pixel, to keep the border from being clipped at the widget's edge.
        const qreal inset = focusBorderWidth / 2.0;
        QPen border(m_look.focusBorder, focusBorderWidth);
        painter.setPen(border);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset), m_look.radius - inset, m_look.radius - inset);
    }
    painter.setPen(isEnabled() ? m_look.text : m_look.disabledText);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
}
