#pragma once

#include <QDialog>
#include <QPointer>
#include <QVariantMap>

#include <functional>

class Messenger;
class QLineEdit;
class QPushButton;

// The administrator password prompt: modal over the window, closed only by its two buttons.
class CustomDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr auto fieldLabel = "请输入管理员密码";
    static constexpr auto cancelText = "取消";

    CustomDialog(QString title, QString confirmText, std::function<void(QVariantMap)> onConfirm,
        std::function<void()> onCancel, Messenger& messenger, QWidget* parent);
    ~CustomDialog() override;

    QLineEdit* field() const { return m_field; }
    QPushButton* confirmButton() const { return m_confirm; }
    QPushButton* cancelButton() const { return m_cancel; }

    // Escape and the window's close button do nothing: only the buttons close the prompt.
    void reject() override;
    // Shown above the window's centre, where messages appear, over a dimmed window.
    void setVisible(bool visible) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Q_DISABLE_COPY_MOVE(CustomDialog)

    void _confirmDialog();
    void _dismissDialog();
    void closeByButton();
    void showFieldMenu(const QPoint& position);
    void placeOver(QWidget* host);
    void dimHost(QWidget* host);

    std::function<void(QVariantMap)> m_onConfirm;
    std::function<void()> m_onCancel;
    Messenger& m_messenger;
    QLineEdit* m_field = nullptr;
    QPushButton* m_confirm = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_closing = false;
    // Dims the window under the prompt while it is shown.
    QPointer<QWidget> m_barrier;
};
