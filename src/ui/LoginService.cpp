/*
 * Builds the settings form and connects it to the store, the preferences and the fetch. The
 * confirm button hands both fields' texts to the fetch, the language buttons only add events to
 * the store, and each start option writes its own preference when its box is toggled. At the end
 * of construction a coroutine puts the stored values back into the fields and boxes. The start
 * option texts are set once by hand and again for each state the store emits.
 */
#include "ui/LoginService.h"

#include "base/Tasks.h"
#include "desktop/Messenger.h"
#include "i18n/S.h"
#include "net/ServerListFetch.h"
#include "settings/Autostart.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "state/NodeBloc.h"
#include "ui/FilledButton.h"
#include "ui/FloatingLabelField.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace
{
    constexpr int sideMargin = 40;

    QPushButton* textButton(const QString& text, QWidget* parent)
    {
        auto* button = new QPushButton(text, parent);
        button->setFlat(true);
        button->setAccessibleName(text);
        button->setCursor(Qt::PointingHandCursor);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, Theme::primary);
        button->setPalette(palette);
        return button;
    }
}

LoginService::LoginService(NodeBloc& bloc, Messenger& messenger, QWidget* parent)
    : QWidget(parent)
    , m_bloc(bloc)
    , m_messenger(messenger)
    , m_fetch(new ServerListFetch(bloc, messenger, this))
    , m_addressField(new FloatingLabelField(QStringLiteral("服务器地址："), this))
    , m_idField(new FloatingLabelField(QStringLiteral("用户ID："), this))
    // The page's main action: filled with the primary colour.
    , m_confirmButton(new FilledButton(QStringLiteral("确定 "),
          {Theme::primary, Theme::primaryDark, Qt::white, Theme::divider, Theme::primaryDark}, this))
    , m_chineseButton(textButton(QStringLiteral("中文"), this))
    , m_englishButton(textButton(QStringLiteral("英文"), this))
    , m_startAtLoginBox(new QCheckBox(this))
    , m_connectOnStartBox(new QCheckBox(this))
{
    qDebug().noquote() << "获取服务器列表页面";

    m_addressField->edit()->setObjectName(QStringLiteral("addressField"));
    m_idField->edit()->setObjectName(QStringLiteral("idField"));
    m_confirmButton->setObjectName(QStringLiteral("confirmButton"));
    m_confirmButton->setMinimumHeight(36);

    auto* languages = new QHBoxLayout;
    languages->addStretch();
    languages->addWidget(m_chineseButton);
    languages->addWidget(m_englishButton);
    languages->addStretch();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(sideMargin, 0, sideMargin, 0);
    column->setSpacing(16);
    // This stretch and the one at the end of the column share the spare height, which keeps the
    // form vertically centred.
    column->addStretch();
    column->addWidget(m_addressField);
    column->addWidget(m_idField);
    column->addSpacing(8);
    column->addWidget(m_confirmButton);
    column->addLayout(languages);
    m_startAtLoginBox->setObjectName(QStringLiteral("startAtLoginBox"));
    m_connectOnStartBox->setObjectName(QStringLiteral("connectOnStartBox"));
    auto* startOptions = new QVBoxLayout;
    startOptions->setSpacing(4);
    startOptions->addWidget(m_startAtLoginBox, 0, Qt::AlignHCenter);
    startOptions->addWidget(m_connectOnStartBox, 0, Qt::AlignHCenter);
    column->addLayout(startOptions);
    column->addStretch();
    // The boxes are made without text, and the store's signal would label them only at its next
    // state.
    showStartOptionTexts();

    connect(m_confirmButton, &QPushButton::clicked, this, [this] {
        // A second press starts a second fetch; the fetch decides what its messages show.
        fireAndForget(_getServerList());
        qDebug().noquote() << "确定";
    });
    connect(m_chineseButton, &QPushButton::clicked, this, [this] {
        qDebug().noquote() << "切换中文";
        m_bloc.add(ChangeLanguageEvent{QStringLiteral("zh")});
    });
    connect(m_englishButton, &QPushButton::clicked, this, [this] {
        qDebug().noquote() << "切换英文";
        m_bloc.add(ChangeLanguageEvent{QStringLiteral("en")});
    });

    // Whatever sets a box writes: a click, the keyboard, or a screen reader's toggle action, which
    // emits no clicked. The restore below and a refused entry set the boxes with signals blocked.
    connect(m_startAtLoginBox, &QCheckBox::toggled, this, &LoginService::setStartAtLogin);
    // Unlike the start at login option, this one has nothing to register that could fail, so the
    // choice is stored directly.
    connect(m_connectOnStartBox, &QCheckBox::toggled, this, [](bool on) {
        Preferences::instance()->setString(
            QString::fromLatin1(PrefKeys::connectOnStart), on ? QStringLiteral("true") : QStringLiteral("false"));
    });
    // Unlike the page's fixed texts, these follow the interface language.
    connect(&m_bloc, &NodeBloc::stateEmitted, this, &LoginService::showStartOptionTexts);

    // Comes last because the coroutine starts at once and, if its wait is already over, runs to
    // its end within this call. The fields and boxes it fills must exist by then.
    fireAndForget(_getSaveValue());
}

void LoginService::showStartOptionTexts()
{
    const S texts = S::current();
    for (const auto& [box, text] : {std::pair{m_startAtLoginBox, texts.startAtLogin()},
             std::pair{m_connectOnStartBox, texts.connectOnStart()}}) {
        box->setText(text);
        box->setAccessibleName(text);
    }
}

void LoginService::setStartAtLogin(bool on)
{
    // The system's entry changes first and the preference follows only on success, so the stored
    // value doesn't claim a change that was refused. An empty string means success; otherwise it
    // is the message to show.
    const QString problem = on ? Autostart::enable() : Autostart::disable();
    if (!problem.isEmpty()) {
        // Without the blocker, putting the box back would emit toggled and call this method again
        // with the opposite value.
        const QSignalBlocker quiet(m_startAtLoginBox);
        m_startAtLoginBox->setChecked(!on);
        m_messenger.error(problem);
        return;
    }
    Preferences::instance()->setString(
        QString::fromLatin1(PrefKeys::startAtLogin), on ? QStringLiteral("true") : QStringLiteral("false"));
}

QLineEdit* LoginService::addressController() const
{
    return m_addressField->edit();
}

QLineEdit* LoginService::idController() const
{
    return m_idField->edit();
}

QCoro::Task<> LoginService::_getServerList()
{
    // Both texts are passed on as they stand in the fields at this moment; nothing is trimmed or
    // checked here.
    return m_fetch->fetch(addressController()->text(), idController()->text());
}

QCoro::Task<> LoginService::_getServerListFromDb()
{
    return m_fetch->loadFromDatabase();
}

QCoro::Task<> LoginService::_getSaveValue()
{
    // The page can be destroyed while the coroutine waits, so after the co_await no member may be
    // touched before this has been asked.
    const Alive alive(this);
    Preferences* preferences = co_await Preferences::obtain();
    if (alive.gone()) {
        co_return;
    }
    const std::optional<QString> ip = preferences->getString(QString::fromLatin1(PrefKeys::ip));
    const std::optional<QString> id = preferences->getString(QString::fromLatin1(PrefKeys::id));
    // Address and ID count only as a pair: with one of them missing, both fields keep what they
    // hold. Setting a text emits textChanged, which floats the field's label above it.
    if (ip && id) {
        addressController()->setText(*ip);
        idController()->setText(*id);
    }
    const auto on = [preferences](const char* key) {
        // A key that was never stored gives an empty optional, which doesn't equal "true", so the
        // box is unchecked. The same goes for any other word, such as "True".
        return preferences->getString(QString::fromLatin1(key)) == QStringLiteral("true");
    };
    // What is stored is shown, not written again.
    const QSignalBlocker quietLogin(m_startAtLoginBox);
    const QSignalBlocker quietStart(m_connectOnStartBox);
    // With signals on, a stored "true" would run setStartAtLogin() here and enable autostart again
    // at each start. The blockers last until the coroutine ends, so they cover both boxes.
    m_startAtLoginBox->setChecked(on(PrefKeys::startAtLogin));
    m_connectOnStartBox->setChecked(on(PrefKeys::connectOnStart));
}
