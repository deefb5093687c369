#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

// A single-line text field whose label rests inside the empty field and floats above it once the
// field has focus or text, so the label never covers what was typed. The typed text is centred.
class FloatingLabelField final : public QWidget
{
    Q_OBJECT

public:
    explicit FloatingLabelField(const QString& label, QWidget* parent = nullptr);

    QLineEdit* edit() const { return m_edit; }
    QLabel* label() const { return m_label; }
    bool isLabelFloating() const { return m_floating; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void placeLabel();
    int labelHeight() const;

    QLineEdit* m_edit;
    QLabel* m_label;
    bool m_floating = false;
};
