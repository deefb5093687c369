#include "ui/FloatingLabelField.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

// The label rests inside the empty field and floats above it once the field has focus or text, so it
// never covers what was typed.
class TestFloatingLabelField : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QWidget> m_window;
    FloatingLabelField* m_field = nullptr;
    // Takes the focus away from the field.
    QLineEdit* m_other = nullptr;

    // Where the label sits, as the user sees it.
    QString position() const
    {
        const QRect label = m_field->label()->geometry();
        const QRect edit = m_field->edit()->geometry();
        if (label.bottom() < edit.top()) {
            return "above";
        }
        return edit.contains(label.center()) ? "inside" : "elsewhere";
    }

    QColor underlineColour() const
    {
        const QImage image = m_field->grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() - 1);
    }

private Q_SLOTS:
    void init()
    {
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        m_field = new FloatingLabelField(QStringLiteral("服务器地址："));
        m_other = new QLineEdit;
        layout->addWidget(m_field);
        layout->addWidget(m_other);
        m_window->resize(320, 160);
        m_window->show();
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_other->setFocus();
        QTRY_VERIFY(m_other->hasFocus());
    }

    void cleanup() { m_window.reset(); }

    void floatsWithFocusOrText_data()
    {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("floating");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("empty") << false << "" << false << Theme::hint;
        QTest::newRow("focused") << true << "" << true << Theme::primary;
        QTest::newRow("filled") << false << "https://a.example" << true << Theme::hint;
        QTest::newRow("filled and focused") << true << "https://a.example" << true << Theme::primary;
    }
    void floatsWithFocusOrText()
    {
        QFETCH(bool, focused);
        QFETCH(QString, text);
        QFETCH(bool, floating);
        QFETCH(QColor, colour);
        m_field->edit()->setText(text);
        if (focused) {
            m_field->setFocus();
            QTRY_VERIFY(m_field->edit()->hasFocus());
        }
        QCOMPARE(m_field->isLabelFloating(), floating);
        QCOMPARE(position(), floating ? QString("above") : QString("inside"));
        // Floating, the label is smaller than the typed text; resting, it is as large.
        QCOMPARE(m_field->label()->font().pointSizeF() < m_field->edit()->font().pointSizeF(), floating);
        QCOMPARE(m_field->label()->palette().color(QPalette::WindowText), colour);
        QTRY_COMPARE(underlineColour(), colour);
    }

    // The label comes back down once the field is empty and loses the focus, and not before.
    void restsAgainWhenEmptiedAndLeft()
    {
        m_field->setFocus();
        QTest::keyClicks(m_field->edit(), "12");
        QVERIFY(m_field->isLabelFloating());
        m_other->setFocus();
        QTRY_VERIFY(!m_field->edit()->hasFocus());
        QVERIFY(m_field->isLabelFloating());
        m_field->setFocus();
        QTRY_VERIFY(m_field->edit()->hasFocus());
        QTest::keyClick(m_field->edit(), Qt::Key_Backspace);
        QTest::keyClick(m_field->edit(), Qt::Key_Backspace);
        QCOMPARE(m_field->edit()->text(), QString());
        QVERIFY(m_field->isLabelFloating());
        m_other->setFocus();
        QTRY_VERIFY(!m_field->isLabelFloating());
        QCOMPARE(position(), QString("inside"));
    }

    // A language switch reaches every widget as a language and a locale change; the field keeps its
    // label (the same text in both languages), what was typed and where the label is.
    void languageSwitchKeepsLabelTextAndPlace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("filled") << "42";
    }
    void languageSwitchKeepsLabelTextAndPlace()
    {
        QFETCH(QString, text);
        m_field->edit()->setText(text);
        const bool floating = m_field->isLabelFloating();
        const QRect label = m_field->label()->geometry();
        m_window->setLocale(QLocale(QLocale::English));
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(m_field, &change);
        QApplication::processEvents();
        QCOMPARE(m_field->label()->text(), QString("服务器地址："));
        QCOMPARE(m_field->edit()->text(), text);
        QCOMPARE(m_field->isLabelFloating(), floating);
        QCOMPARE(m_field->label()->geometry(), label);
    }
};

QTEST_MAIN(TestFloatingLabelField)
#include "tst_floatinglabelfield.moc"
