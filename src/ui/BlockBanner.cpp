/*
 * Shows a warning strip with one button that asks for the network block to be lifted. The child
 * widgets are made at the first block, and a set m_message marks that they exist. A press disables
 * the button and emits liftRequested(); it stays disabled until liftEnded() or the next
 * setBlocked() clears m_lifting.
 */
#include "ui/BlockBanner.h"

#include "i18n/S.h"
#include "ui/FilledButton.h"
#include "ui/Theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

BlockBanner::BlockBanner(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("blockBanner"));
    // An explicit hide keeps the strip hidden when its parent is shown.
    hide();
}

void BlockBanner::build()
{
    if (m_message) {
        return;
    }
    m_message = new QLabel(this);
    m_liftButton = new FilledButton(QString(),
        {Qt::white, Qt::white, Theme::latencyPoor, Theme::latencyStale, Theme::primaryDark, 4, 14, 6}, this);
    setAutoFillBackground(true);
    QPalette strip = palette();
    strip.setColor(QPalette::Window, Theme::latencyPoor);
    strip.setColor(QPalette::WindowText, Qt::white);
    setPalette(strip);
    m_message->setObjectName(QStringLiteral("blockMessage"));
    m_message->setWordWrap(true);
    m_message->setPalette(strip);
    m_liftButton->setObjectName(QStringLiteral("liftBlockButton"));
    QFont bold = m_liftButton->font();
    bold.setBold(true);
    m_liftButton->setFont(bold);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(12);
    layout->addWidget(m_message, 1);
    layout->addWidget(m_liftButton, 0, Qt::AlignVCenter);

    connect(m_liftButton, &QPushButton::clicked, this, [this] {
        // One lift at a time: a second press would only run the same cleanup again.
        m_lifting = true;
        // The state is complete before the signal goes out, so a receiver may call liftEnded() or
        // setBlocked() from within it.
        showTexts();
        Q_EMIT liftRequested();
    });
}

void BlockBanner::setBlocked(bool blocked)
{
    if (blocked) {
        build();
    }
    // Cleared even when the blocked state is unchanged: a second setBlocked(true) enables the
    // button again but raises no second alert.
    m_lifting = false;
    showTexts();
    if (blocked == m_blocked) {
        return;
    }
    m_blocked = blocked;
    setVisible(blocked);
    if (blocked) {
        // A screen reader says it at once, as it would a message box.
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

void BlockBanner::liftEnded()
{
    if (m_lifting) {
        m_lifting = false;
        showTexts();
    }
}

void BlockBanner::showTexts()
{
    // Nothing to draw before the first block; build() is followed by a call that sets the texts.
    if (!m_message) {
        return;
    }
    const S texts = S::current();
    const QString message = texts.blockedBanner();
    m_message->setText(message);
    m_message->setAccessibleName(message);
    setAccessibleName(message);
    const QString label = m_lifting ? texts.restoringNetwork() : texts.restoreNetwork();
    m_liftButton->setText(label);
    m_liftButton->setAccessibleName(label);
    m_liftButton->setAccessibleDescription(texts.restoreNetworkHow());
    m_liftButton->setToolTip(texts.restoreNetworkHow());
    // A disabled button emits no clicks, which keeps it to one lift at a time.
    m_liftButton->setEnabled(!m_lifting);
}
