#pragma once

#include <QAbstractButton>

// One entry of the main page's side menu: its text centred, white on blue while highlighted and
// black on white otherwise. Screen readers read its text.
class SideMenuEntry final : public QAbstractButton
{
    Q_OBJECT

public:
    explicit SideMenuEntry(QWidget* parent = nullptr);

    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return m_highlighted; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_highlighted = false;
};
