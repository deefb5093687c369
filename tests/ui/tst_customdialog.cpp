/*
 * Opens the password prompt over a shown window and works it with simulated keys and clicks. The
 * prompt answers through two callbacks, which fill m_confirmed and m_cancelled, and through the
 * messenger when the field is empty. Only its two buttons may end it, and it then deletes itself,
 * so the tests watch it through a QPointer. One test swaps the recording messenger for a real
 * overlay, to check where prompt, message and dimming lie on the screen.
 */
#include "TestSupport.h"
#include "desktop/MessageOverlay.h"
#include "fixtures/RecordingMessenger.h"
#include "ui/CustomDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

class TestCustomDialog : public QObject
{
    Q_OBJECT

private:
    // Destroyed after each test, together with whatever is parented to it.
    std::unique_ptr<QWidget> m_window;
    RecordingMessenger m_messenger;
    // One entry per confirmation, so a handler called twice would show in the size.
    QList<QVariantMap> m_confirmed;
    int m_cancelled = 0;

    // Returns a guarded pointer because the dialog is deleted some time after it closes; a plain
    // pointer would then dangle, while this one turns null and can be tested.
    QPointer<CustomDialog> openDialog()
    {
        auto* dialog = new CustomDialog(
            "开启vantrel", "确定", [this](QVariantMap values) { m_confirmed << values; }, [this] { ++m_cancelled; },
            m_messenger, m_window.get());
        // open() returns at once, unlike exec(), so the test can go on to type and click.
        dialog->open();
        // Only a warning: QVERIFY returns without a value, so it does not fit a function that
        // returns the dialog.
        if (!QTest::qWaitForWindowExposed(dialog)) {
            qWarning("dialog not exposed");
        }
        return dialog;
    }

private Q_SLOTS:
    void init()
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 600);
        m_window->show();
        // A failure here makes Qt Test skip the test function, so no prompt is opened over a
        // window that never appeared.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_messenger.clear();
        m_confirmed.clear();
        m_cancelled = 0;
    }
    void cleanup() { m_window.reset(); }

    void drawsTheTitleFieldAndButtons()
    {
        const QPointer<CustomDialog> dialog = openDialog();
        QVERIFY(dialog->isModal());
        QVERIFY(dialog->windowModality() != Qt::NonModal);
        auto* title = dialog->findChild<QLabel*>("title");
        QVERIFY(title);
        QCOMPARE(title->text(), QString("开启vantrel"));
        QVERIFY(title->font().bold());
        // Measured against the field and not a fixed size, so the check holds whatever the default
        // font is.
        QVERIFY(title->font().pointSizeF() > dialog->field()->font().pointSizeF());

        QLineEdit* field = dialog->field();
        QCOMPARE(field->placeholderText(), QString("请输入管理员密码"));
        QCOMPARE(field->accessibleName(), QString("请输入管理员密码"));
        QCOMPARE(field->actions().size(), 1); // the account icon in front
        QVERIFY(field->text().isEmpty());

        QCOMPARE(dialog->cancelButton()->text(), QString("取消"));
        QCOMPARE(dialog->confirmButton()->text(), QString("确定"));
        QCOMPARE(dialog->cancelButton()->accessibleName(), QString("取消"));
        QCOMPARE(dialog->confirmButton()->accessibleName(), QString("确定"));
        QVERIFY(dialog->cancelButton()->x() < dialog->confirmButton()->x());
        // One pixel of slack, since an odd width cannot be halved: 301 gives 150 and 151.
        QVERIFY(qAbs(dialog->cancelButton()->width() - dialog->confirmButton()->width()) <= 1);
    }

    void masksEveryCharacter()
    {
        const QPointer<CustomDialog> dialog = openDialog();
        QTest::keyClicks(dialog->field(), "pa ss");
        // keyClicks() works by mapping characters to keys, so the Chinese character is inserted
        // directly.
        dialog->field()->insert("密");
        QCOMPARE(dialog->field()->text(), QString("pa ss密"));
        // Six characters were entered, the space among them, so six dots are expected.
        QCOMPARE(dialog->field()->displayText(), QString("••••••"));
    }

    void contextMenuOffersPasteAndSelectAllOnly()
    {
        QApplication::clipboard()->setText("from clipboard");
        const QPointer<CustomDialog> dialog = openDialog();
        QLineEdit* field = dialog->field();
        QTest::keyClicks(field, "secret");
        // Takes the place of a right click: the field's own handler for this signal has to build
        // the menu.
        Q_EMIT field->customContextMenuRequested(QPoint(5, 5));
        QMenu* menu = field->findChild<QMenu*>();
        QVERIFY(menu);
        QStringList texts;
        for (QAction* a : menu->actions()) {
            texts << a->text();
        }
        // The order matters too, since the actions are triggered by index below.
        QCOMPARE(texts, QStringList({"粘贴", "全选"}));
        // Select all runs first so that the paste replaces "secret"; without a selection the
        // pasted text would be added to it.
        menu->actions().at(1)->trigger();
        QCOMPARE(field->selectedText(), QString("secret"));
        menu->actions().at(0)->trigger();
        QCOMPARE(field->text(), QString("from clipboard"));
        menu->close();
        // Copying is not offered, and the keyboard shortcut does not reveal the text either.
        QApplication::clipboard()->clear();
        // The clipboard is empty and the whole text is selected, so a copy that worked would leave
        // "from clipboard" there.
        field->selectAll();
        QTest::keySequence(field, QKeySequence::Copy);
        QVERIFY(QApplication::clipboard()->text().isEmpty());
    }

    void enterEscapeAndClicksOutsideDoNotClose()
    {
        const QPointer<CustomDialog> dialog = openDialog();
        QTest::keyClicks(dialog->field(), "pw");
        // Return and the keypad's Enter are different keys, and either can press a dialog's
        // default button.
        QTest::keyClick(dialog->field(), Qt::Key_Return);
        QTest::keyClick(dialog->field(), Qt::Key_Enter);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(5, 5));
        // Goes through the close event, as the window's own close button does, and must be
        // refused.
        dialog->close();
        // Leaves time for a late hide or deferred deletion; checking at once could miss either.
        QTest::qWait(50);
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(m_confirmed.isEmpty());
        QCOMPARE(m_cancelled, 0);
        QCOMPARE(dialog->field()->text(), QString("pw"));
    }

    void confirmWithAnEmptyFieldKeepsThePrompt()
    {
        const QPointer<CustomDialog> dialog = openDialog();
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        // Exactly one message is expected for one click.
        QCOMPARE(m_messenger.calls(), QStringList{"toast:密码不能为空！"});
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(m_confirmed.isEmpty());
    }

    // The message for an empty password appears at the window's centre; the prompt must not hide it,
    // and the window under the prompt is dimmed until it closes.
    void theEmptyPasswordMessageIsNotHiddenByThePrompt()
    {
        // Made before the prompt, so the barrier, added to the window later, would by default lie
        // above it. The index check below shows that the message still ends up on top.
        auto* overlay = new MessageOverlay(m_window.get());
        auto* dialog = new CustomDialog(
            "开启vantrel", "确定", [](QVariantMap) {}, [] {}, *overlay, m_window.get());
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        auto* barrier = m_window->findChild<QWidget*>("promptBarrier");
        QVERIFY(barrier && barrier->isVisible());
        QCOMPARE(barrier->geometry(), m_window->rect());

        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QVERIFY(overlay->isVisible());
        // The overlay is a child placed in window coordinates and the dialog is a window of its
        // own, so both are compared in screen coordinates.
        const QRect message(overlay->mapToGlobal(QPoint(0, 0)), overlay->size());
        QVERIFY2(!dialog->frameGeometry().intersects(message),
            qPrintable(QString("prompt %1,%2 %3x%4 over the message at %5,%6")
                           .arg(dialog->frameGeometry().x())
                           .arg(dialog->frameGeometry().y())
                           .arg(dialog->width())
                           .arg(dialog->height())
                           .arg(message.x())
                           .arg(message.y())));
        // Over the window, the message lies above the dimming.
        QVERIFY(m_window->children().indexOf(overlay) > m_window->children().indexOf(barrier));
        // Still horizontally centred over the window, and below its title bar.
        const QRect window(m_window->mapToGlobal(QPoint(0, 0)), m_window->size());
        QVERIFY(qAbs(dialog->frameGeometry().center().x() - window.center().x()) <= 1);
        QVERIFY(dialog->frameGeometry().top() >= window.top() + 45);

        m_window->resize(900, 700);
        // Polled, as the barrier may follow the window's new size only after an event has been
        // handled.
        QTRY_COMPARE(barrier->geometry(), m_window->rect());

        // Turns null only when the barrier is deleted, so merely hiding it would not pass.
        const QPointer<QWidget> watched(barrier);
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!watched);
    }

    void confirmPassesThePasswordAndCloses_data()
    {
        // Each row must reach the handler exactly as typed. Three spaces are not an empty
        // password, so they are neither trimmed nor refused.
        QTest::addColumn<QString>("typed");
        QTest::newRow("plain") << "pa55";
        QTest::newRow("spaces only") << "   ";
        QTest::newRow("non-ASCII") << "密码ß";
    }
    void confirmPassesThePasswordAndCloses()
    {
        QFETCH(QString, typed);
        const QPointer<CustomDialog> dialog = openDialog();
        dialog->field()->setText(typed);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QCOMPARE(m_confirmed.size(), 1);
        QCOMPARE(m_confirmed[0], (QVariantMap{{"passwd", typed}}));
        // The deletion may or may not have happened by now; either way the prompt must no longer
        // show.
        QVERIFY(!dialog || !dialog->isVisible());
        QTRY_VERIFY(!dialog); // deleted once closed
        QVERIFY(m_messenger.calls().isEmpty());
    }

    void cancelCallsTheHandlerAndCloses()
    {
        const QPointer<CustomDialog> dialog = openDialog();
        // Something is typed so that a cancel which also confirmed would be noticed.
        QTest::keyClicks(dialog->field(), "pw");
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QCOMPARE(m_cancelled, 1);
        QVERIFY(m_confirmed.isEmpty());
        QTRY_VERIFY(!dialog);
    }
};

QTEST_MAIN(TestCustomDialog)
#include "tst_customdialog.moc"
