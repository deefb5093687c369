/*
 * Shows one message at a time in the middle of a host widget and paints the panel, indicator and
 * text itself. The five message calls all go through present(), which stores kind and text, arms
 * the timers, places and raises the widget and then emits shown(). dismiss(), called directly or
 * by the hide timer, ends the message. A new message overwrites the one before it, so no
 * dismissed() comes between the two. An event filter on the host centres the panel again after a
 * resize.
 */
#include "desktop/MessageOverlay.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace
{
    MessageOverlay::Style& defaultStyle()
    {
        static MessageOverlay::Style style;
        return style;
    }

    constexpr int padding = 18;
    constexpr int indicatorSize = 36;
    constexpr int gap = 10;
    constexpr int shadow = 6;
}

void MessageOverlay::setDefaults(const Style& style)
{
    // Overlays copy the style when constructed, so those that already exist keep theirs.
    defaultStyle() = style;
}

MessageOverlay::Style MessageOverlay::defaults()
{
    return defaultStyle();
}

MessageOverlay::MessageOverlay(QWidget* host)
    : QWidget(host)
    , m_style(defaultStyle())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    // An explicit hide keeps the overlay down when the host is shown; a child widget would
    // otherwise appear along with it.
    hide();
    m_hideTimer.setSingleShot(true);
    // A message stays its whole time: a precise timer, re-armed should it still wake early.
    m_hideTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_hideTimer, &QTimer::timeout, this, [this] {
        // The deadline decides, not the timer: if 5 ms are left on waking, the timer is started
        // for those 5 ms.
        const qint64 left = m_hideDeadline.remainingTime();
        if (left > 0) {
            m_hideTimer.start(std::chrono::milliseconds(left));
            return;
        }
        dismiss();
    });
    // The spinner turns only while a busy message is up.
    m_spinTimer.setInterval(80);
    connect(&m_spinTimer, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 80 ms each make one turn in 960 ms.
        m_spinAngle = (m_spinAngle + 30) % 360;
        update();
    });
    host->installEventFilter(this);
}

void MessageOverlay::toast(const QString& text)
{
    present(Kind::Toast, text, m_style.displayTime);
}

void MessageOverlay::success(const QString& text, std::chrono::milliseconds duration)
{
    present(Kind::Success, text, duration);
}

void MessageOverlay::error(const QString& text)
{
    present(Kind::Error, text, m_style.displayTime);
}

void MessageOverlay::info(const QString& text)
{
    present(Kind::Info, text, m_style.displayTime);
}

void MessageOverlay::busy(const QString& text)
{
    present(Kind::Busy, text, std::chrono::milliseconds::zero());
}

void MessageOverlay::dismiss()
{
    m_hideTimer.stop();
    m_spinTimer.stop();
    // Tests the overlay's own flag, not isVisible(), so a message that ends while the window is
    // hidden still emits dismissed(), and a repeated call emits nothing.
    if (m_showing) {
        m_showing = false;
        hide();
        Q_EMIT dismissed();
    }
}

void MessageOverlay::present(Kind kind, const QString& text, std::chrono::milliseconds duration)
{
    m_kind = kind;
    m_text = text;
    // The timer of the message being replaced must not cut this one short. A zero duration, as
    // busy() passes, leaves it stopped, and the message stays up.
    m_hideTimer.stop();
    if (duration > std::chrono::milliseconds::zero()) {
        m_hideDeadline.setRemainingTime(duration, Qt::PreciseTimer);
        m_hideTimer.start(duration);
    }
    if (kind == Kind::Busy) {
        m_spinTimer.start();
    } else {
        m_spinTimer.stop();
    }
    m_showing = true;
    place();
    show();
    raise();
    update();
    Q_EMIT shown(kind, text);
}

void MessageOverlay::place()
{
    QWidget* host = parentWidget();
    // Text wraps at three fifths of the host less the padding, but never below 120: a host 800
    // wide gives 480 - 36 = 444, one 200 wide gives 84 and so 120.
    const int maxTextWidth = qMax(120, host->width() * 3 / 5 - 2 * padding);
    const QFontMetrics metrics(font());
    const QRect textBox
        = metrics.boundingRect(QRect(0, 0, maxTextWidth, 10000), Qt::AlignHCenter | Qt::TextWordWrap, m_text);
    int width = textBox.width() + 2 * padding;
    int height = textBox.height() + 2 * padding;
    if (m_kind != Kind::Toast) {
        // Room for the indicator above the text: a text box of 100 by 20 gives 136 by 56 as a
        // toast and 136 by 102 with an indicator, before the shadow margin adds 12 each way.
        width = qMax(width, indicatorSize + 2 * padding + 40);
        height += indicatorSize + gap;
    }
    width += 2 * shadow;
    height += 2 * shadow;
    setGeometry((host->width() - width) / 2, (host->height() - height) / 2, width, height);
}

bool MessageOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        place();
    }
    // The event is only observed; the host still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void MessageOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // A soft edge so that a white panel still stands out on a white page.
    QRectF panel = QRectF(rect()).adjusted(shadow, shadow, -shadow, -shadow);
    // Drawn from the outermost ring inwards, with alpha rising from 6 at i = 6 to 21 at i = 1. The
    // layers overlap, so the shadow darkens towards the panel, and it sits one pixel low.
    for (int i = shadow; i > 0; --i) {
        QColor edge(0, 0, 0, 6 + (shadow - i) * 3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(edge);
        painter.drawRoundedRect(panel.adjusted(-i, -i + 1, i, i + 1), m_style.radius + i, m_style.radius + i);
    }
    painter.setBrush(m_style.background);
    painter.drawRoundedRect(panel, m_style.radius, m_style.radius);

    QRectF content = panel.adjusted(padding, padding, -padding, -padding);
    if (m_kind != Kind::Toast) {
        const QRectF box(content.center().x() - indicatorSize / 2.0, content.top(), indicatorSize, indicatorSize);
        paintIndicator(painter, box);
        content.setTop(content.top() + indicatorSize + gap);
    }
    painter.setPen(m_style.foreground);
    painter.drawText(content, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, m_text);
}

void MessageOverlay::paintIndicator(QPainter& painter, const QRectF& box) const
{
    QPen pen(m_style.foreground, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The inset of 2 keeps the outer half of the 3 wide pen, 1.5, inside the box and leaves a ring
    // of 32.
    const QRectF ring = box.adjusted(2, 2, -2, -2);
    switch (m_kind) {
    case Kind::Success: {
        painter.drawEllipse(ring);
        QPainterPath check;
        check.moveTo(ring.left() + ring.width() * 0.27, ring.top() + ring.height() * 0.52);
        check.lineTo(ring.left() + ring.width() * 0.44, ring.top() + ring.height() * 0.68);
        check.lineTo(ring.left() + ring.width() * 0.73, ring.top() + ring.height() * 0.36);
        painter.drawPath(check);
        break;
    }
    case Kind::Error: {
        painter.drawEllipse(ring);
        const QRectF cross
            = ring.adjusted(ring.width() * 0.32, ring.height() * 0.32, -ring.width() * 0.32, -ring.height() * 0.32);
        painter.drawLine(cross.topLeft(), cross.bottomRight());
        painter.drawLine(cross.topRight(), cross.bottomLeft());
        break;
    }
    case Kind::Info: {
        painter.drawEllipse(ring);
        const qreal x = ring.center().x();
        painter.drawLine(QPointF(x, ring.top() + ring.height() * 0.45), QPointF(x, ring.top() + ring.height() * 0.75));
        // With a round-capped pen a single point comes out as a dot, here above the stem.
        painter.drawPoint(QPointF(x, ring.top() + ring.height() * 0.28));
        break;
    }
    case Kind::Busy:
        // QPainter counts in sixteenths of a degree, counter-clockwise, so the negated start angle
        // turns this three-quarter arc clockwise.
        painter.drawArc(ring, -m_spinAngle * 16, 270 * 16);
        break;
    case Kind::Toast:
        break;
    }
}
