/*
 * Joins a frameless line edit, a label that moves between two places, and an underline that shows
 * the focus. Focus changes reach placeLabel() through the event filter, text changes through
 * textChanged and size changes through resizeEvent(). The label's place is worked out afresh from
 * the edit's present state each time.
 */
#include "ui/FloatingLabelField.h"

#include "ui/Theme.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

namespace
{
    constexpr int editHeight = 32;
    constexpr int underline = 2;
}

FloatingLabelField::FloatingLabelField(const QString& label, QWidget* parent)
    : QWidget(parent)
    , m_edit(new QLineEdit(this))
    , m_label(new QLabel(label, this))
{
    m_edit->setFrame(false);
    m_edit->setAlignment(Qt::AlignCenter);
    m_edit->setAccessibleName(label);
    // The edit takes the focus, not this widget, so its focus events have to be watched from
    // outside.
    m_edit->installEventFilter(this);
    // The label is read as the field's name; clicks on it reach the field.
    m_label->setBuddy(m_edit);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusProxy(m_edit);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_edit, &QLineEdit::textChanged, this, &FloatingLabelField::placeLabel);
    placeLabel();
}

QSize FloatingLabelField::sizeHint() const
{
    return {240, labelHeight() + editHeight + underline};
}

QSize FloatingLabelField::minimumSizeHint() const
{
    return {80, sizeHint().height()};
}

int FloatingLabelField::labelHeight() const
{
    QFont small = font();
    // The same 0.8 as in placeLabel(): change both together, or the floating label no longer fits
    // its strip.
    small.setPointSizeF(font().pointSizeF() * 0.8);
    return QFontMetrics(small).height() + 2;
}

bool FloatingLabelField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // Qt moves the focus before it sends these events, so hasFocus() already gives the new
        // answer.
        placeLabel();
        update();
    }
    return QWidget::eventFilter(watched, event);
}

void FloatingLabelField::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_edit->setGeometry(0, labelHeight(), width(), editHeight);
    placeLabel();
}

void FloatingLabelField::placeLabel()
{
    // Text set by code floats the label too, as textChanged is emitted for it as well.
    m_floating = m_edit->hasFocus() || !m_edit->text().isEmpty();
    QFont labelFont = font();
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, m_edit->hasFocus() ? Theme::primary : Theme::hint);
    if (m_floating) {
        labelFont.setPointSizeF(font().pointSizeF() * 0.8);
        m_label->setFont(labelFont);
        m_label->setGeometry(0, 0, width(), labelHeight());
    } else {
        // Resting inside the empty field, where the text will go.
        m_label->setFont(labelFont);
        m_label->setGeometry(4, labelHeight(), width() - 8, editHeight);
    }
    m_label->setPalette(palette);
}

void FloatingLabelField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const bool focused = m_edit->hasFocus();
    // The line grows from 1 to 2 pixels upwards from the bottom edge; sizeHint() reserves both, so
    // at that height it stays clear of the edit.
    const int thickness = focused ? underline : 1;
    painter.fillRect(0, height() - thickness, width(), thickness, focused ? Theme::primary : Theme::hint);
}
