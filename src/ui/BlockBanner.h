#pragma once

#include <QFrame>

class QLabel;
class QPushButton;

// The strip at the top of the window while a proxy core that no longer runs keeps the machine
// offline: what happened, and the one control that lifts the block. It is the way out where no
// tray host shows the tray's close.
class BlockBanner final : public QFrame
{
    Q_OBJECT

public:
    explicit BlockBanner(QWidget* parent = nullptr);

    // Shows or hides the strip; showing it alerts screen readers.
    void setBlocked(bool blocked);
    bool isBlocked() const { return m_blocked; }
    // The lift ended without opening the machine: the control may be used again.
    void liftEnded();
    // Redraws the texts in the interface language.
    void showTexts();

    // Made with the first block: until then nothing of the strip costs the start-up.
    QLabel* messageLabel() const { return m_message; }
    QPushButton* liftButton() const { return m_liftButton; }

Q_SIGNALS:
    // The user asked for the block to be lifted.
    void liftRequested();

private:
    Q_DISABLE_COPY_MOVE(BlockBanner)

    void build();

    QLabel* m_message = nullptr;
    QPushButton* m_liftButton = nullptr;
    bool m_blocked = false;
    bool m_lifting = false;
};
