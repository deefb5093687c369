/*
 * Asks for a password in a frameless modal prompt and hands it to the confirm callback. Showing it
 * over a parent places it and lays a dimming barrier on the parent's window; hiding or destroying
 * it removes the barrier. Both buttons clear the field, run their callback and end in
 * closeByButton(), which sets m_closing. Until that flag is set, reject() and closeEvent() refuse,
 * so Escape or a window manager's close request leaves the prompt open.
 */
#include "ui/CustomDialog.h"

#include "desktop/Messenger.h"
#include "ui/Theme.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
    // Masks every character with "•" whatever the platform style would use.
    class BulletStyle final : public QProxyStyle
    {
    public:
        int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
            QStyleHintReturn* returnData) const override
        {
            if (hint == SH_LineEdit_PasswordCharacter) {
                return 0x2022;
            }
            // No delay: a typed character is masked at once instead of showing briefly in clear.
            if (hint == SH_LineEdit_PasswordMaskDelay) {
                return 0;
            }
            return QProxyStyle::styleHint(hint, option, widget, returnData);
        }
    };

    // Draws a head over shoulders, both centred on x = 16 of the 32-pixel square. The corner
    // radius 5.5 is half the body's height of 11, which makes its ends round.
    QIcon accountIcon()
    {
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::hint);
        painter.drawEllipse(QRectF(10, 4, 12, 12));
        QPainterPath body;
        body.addRoundedRect(QRectF(5, 18, 22, 11), 5.5, 5.5);
        painter.drawPath(body);
        return QIcon(pixmap);
    }

    // Returned without a parent; the dialog takes ownership once its layout holds the line.
    QFrame* line(QFrame::Shape shape)
    {
        auto* frame = new QFrame;
        frame->setFrameShape(shape);
        frame->setFrameShadow(QFrame::Plain);
        frame->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::divider.name()));
        frame->setLineWidth(1);
        return frame;
    }

    QPushButton* flatButton(const QString& text)
    {
        auto* button = new QPushButton(text);
        button->setAccessibleName(text);
        button->setFlat(true);
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then
        // press one of them.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setMinimumHeight(44);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return button;
    }
}

CustomDialog::CustomDialog(QString title, QString confirmText, std::function<void(QVariantMap)> onConfirm,
    std::function<void()> onCancel, Messenger& messenger, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_onConfirm(std::move(onConfirm))
    , m_onCancel(std::move(onCancel))
    , m_messenger(messenger)
{
    setModal(true);
    // With a parent only that window is blocked; without one the whole application is. This
    // replaces the modality that setModal() chose.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // The dialog deletes itself after closing, so a caller must not use a plain pointer to it
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setAccessibleName(title);
    setObjectName(QStringLiteral("customDialog"));
    setStyleSheet(QStringLiteral("#customDialog { background: white; border-radius: 8px; }"));
    setFixedWidth(320);

    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("title"));
    titleLabel->setAccessibleName(title);
    titleLabel->setAlignment(Qt::AlignCenter);
    QFont titleFont = titleLabel->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleLabel->setFont(titleFont);

    m_field = new QLineEdit;
    m_field->setStyle(new BulletStyle);
    // setStyle() does not take ownership; as the field's child the style is deleted with it.
    m_field->style()->setParent(m_field);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setPlaceholderText(QString::fromUtf8(fieldLabel));
    m_field->setAccessibleName(QString::fromUtf8(fieldLabel));
    m_field->addAction(accountIcon(), QLineEdit::LeadingPosition);
    // Replaces the line edit's standard menu with the one from showFieldMenu().
    m_field->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_field, &QLineEdit::customContextMenuRequested, this, &CustomDialog::showFieldMenu);

    m_cancel = flatButton(QString::fromUtf8(cancelText));
    m_confirm = flatButton(confirmText);
    connect(m_cancel, &QPushButton::clicked, this, &CustomDialog::_dismissDialog);
    connect(m_confirm, &QPushButton::clicked, this, &CustomDialog::_confirmDialog);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(20, 20, 20, 16);
    content->setSpacing(16);
    content->addWidget(titleLabel);
    content->addWidget(m_field);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(line(QFrame::VLine));
    buttons->addWidget(m_confirm, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(content);
    layout->addWidget(line(QFrame::HLine));
    layout->addLayout(buttons);
}

CustomDialog::~CustomDialog()
{
    // The barrier is a child of the host window, so it would outlive the dialog and keep the
    // window dimmed.
    delete m_barrier.data();
}

void CustomDialog::setVisible(bool visible)
{
    QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    // Only the change from hidden to visible places and dims. Without a parent there is no host,
    // and Qt chooses the position.
    if (visible && !isVisible() && host) {
        placeOver(host);
        dimHost(host);
    } else if (!visible) {
        delete m_barrier.data();
    }
    QDialog::setVisible(visible);
}

void CustomDialog::placeOver(QWidget* host)
{
    // Set by any earlier move(), including the one below, so the prompt keeps its position when
    // shown again.
    if (testAttribute(Qt::WA_Moved)) {
        return;
    }
    // Messages appear at the window's centre, and a message about the prompt (an empty password)
    // would be hidden under a prompt centred there: the prompt sits just above it instead.
    constexpr int messageClearance = 48;
    constexpr int titleClearance = 56;
    // The height must be final before the position is worked out from it.
    adjustSize();
    const QRect area(host->mapToGlobal(QPoint(0, 0)), host->size());
    // For a prompt 200 high over a host 800 high at y = 0, the centre is 399 and the top 399 - 48
    // - 200 = 151. A host 400 high would give -49, so the lower limit of 56 applies.
    const int top = std::max(area.center().y() - messageClearance - height(), area.top() + titleClearance);
    move(area.center().x() - width() / 2, top);
}

void CustomDialog::dimHost(QWidget* host)
{
    // The prompt has no frame of its own; without the dimmed window it reads as part of the page.
    delete m_barrier.data();
    m_barrier = new QWidget(host);
    m_barrier->setObjectName(QStringLiteral("promptBarrier"));
    m_barrier->setAttribute(Qt::WA_StyledBackground);
    m_barrier->setStyleSheet(QStringLiteral("#promptBarrier { background: rgba(0, 0, 0, 138); }"));
    m_barrier->setGeometry(host->rect());
    m_barrier->show();
    m_barrier->raise();
    // Installing the same filter again does not add a second one, so showing the prompt repeatedly
    // is harmless here.
    host->installEventFilter(this);
}

bool CustomDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The filter stays on the host after the barrier is gone, hence the test of m_barrier first.
    // The event is only observed and still reaches the host.
    if (m_barrier && watched == m_barrier->parentWidget() && event->type() == QEvent::Resize) {
        m_barrier->setGeometry(m_barrier->parentWidget()->rect());
    }
    return QDialog::eventFilter(watched, event);
}

void CustomDialog::showFieldMenu(const QPoint& position)
{
    // Paste and select-all only: the password can go in but never come out.
    auto* menu = new QMenu(m_field);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* paste = menu->addAction(QStringLiteral("粘贴"), m_field, &QLineEdit::paste);
    paste->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
    QAction* all = menu->addAction(QStringLiteral("全选"), m_field, &QLineEdit::selectAll);
    all->setEnabled(!m_field->text().isEmpty());
    menu->popup(m_field->mapToGlobal(position));
}

void CustomDialog::_confirmDialog()
{
    const QString text = m_field->text();
    // An empty field keeps the prompt open for another try. The text is not trimmed, so a single
    // space counts as a password.
    if (text.isEmpty()) {
        m_messenger.toast(QStringLiteral("密码不能为空！"));
        return;
    }
    const QVariantMap values{{QStringLiteral("passwd"), text}};
    // Cleared before the callback, which receives its own copy under "passwd" and runs while the
    // prompt is still open.
    m_field->clear();
    if (m_onConfirm) {
        m_onConfirm(values);
    }
    closeByButton();
}

void CustomDialog::_dismissDialog()
{
    m_field->clear();
    if (m_onCancel) {
        m_onCancel();
    }
    closeByButton();
}

void CustomDialog::closeByButton()
{
    m_closing = true;
    // Cancelling ends with Accepted too: the callback that ran, not the dialog's result, tells the
    // two buttons apart. The flag comes first so that the guards below let this closing through.
    done(QDialog::Accepted);
}

// QDialog calls this for Escape and also from its own closeEvent(), so both depend on m_closing.
void CustomDialog::reject()
{
    if (m_closing) {
        QDialog::reject();
    }
}

void CustomDialog::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Accepting the event here keeps it from QDialog, which would press a default button on
        // Enter and call reject() on Escape.
        event->accept(); // neither confirms nor closes
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CustomDialog::closeEvent(QCloseEvent* event)
{
    if (!m_closing) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
