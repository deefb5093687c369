#pragma once

#include "desktop/Messenger.h"

#include <QColor>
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

    bool isShowing() const { return isVisible(); }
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
    QTimer m_hideTimer;
    QTimer m_spinTimer;
    int m_spinAngle = 0;
};
