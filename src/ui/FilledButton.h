#pragma once

#include <QColor>
#include <QPushButton>

// A push button filled with one colour, rounded, with a darker fill while pressed and a border
// while it has the focus. Painted by hand: a style sheet would cost the first frame the style
// sheet engine, for one button.
class FilledButton final : public QPushButton
{
    Q_OBJECT

public:
    struct Look
    {
        QColor fill;
        QColor pressedFill;
        QColor text;
        QColor disabledText;
        QColor focusBorder;
        int radius = 4;
        // Between the text and the edge, as a style sheet's padding.
        int paddingX = 24;
        int paddingY = 8;
    };

    FilledButton(const QString& text, const Look& look, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Q_DISABLE_COPY_MOVE(FilledButton)

    Look m_look;
};
