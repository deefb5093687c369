#pragma once

#include "desktop/Messenger.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

// A rounded panel over a host widget, with an indicator and one line of text.
class MessageOverlay final : public QWidget, public Messenger
{
    Q_OBJECT

public:
    enum class Kind
    {
        Toast,
        Success,
        Error,
        Info,
        Busy,
    };
    Q_ENUM(Kind)

    struct Style
    {
        std::chrono::milliseconds displayTime{3000};
        QColor background = Qt::white; // light style: white panel, black indicator and text
        QColor foreground = Qt::black;
        qreal radius = 8;
    };

    // Defaults for every overlay created afterwards.
    static void setDefaults(const Style& style);
    static Style defaults();

    explicit MessageOverlay(QWidget* host);

    void toast(const QString& text) override;
    void success(const QString& text, std::chrono::milliseconds duration) override;
    void error(const QString& text) override;
    void info(const QString& text) override;
    void busy(const QString& text) override;
    void dismiss() override;

    // A message is up: shown, or to be seen as soon as the window is shown again.
    bool isShowing() const { return m_showing; }
    Kind kind() const { return m_kind; }
    QString text() const { return m_text; }
    const Style& style() const { return m_style; }

Q_SIGNALS:
    void shown(MessageOverlay::Kind kind, const QString& text);
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void present(Kind kind, const QString& text, std::chrono::milliseconds duration);
    void place();
    void paintIndicator(QPainter& painter, const QRectF& box) const;

    Style m_style;
    Kind m_kind = Kind::Toast;
    QString m_text;
    // The overlay's own state: the window may be hidden while a message comes and goes.
    bool m_showing = false;
    QTimer m_hideTimer;
    QDeadlineTimer m_hideDeadline;
    QTimer m_spinTimer;
    int m_spinAngle = 0;
};
