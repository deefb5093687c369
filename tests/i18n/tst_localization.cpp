/*
 * Checks how a locale leads to a set of messages: AppLocale normalises the codes, loading
 * registers the matching catalogue under the catalogue's own name and records the requested
 * locale, and S then answers from that catalogue or with its English defaults. The registry and
 * the current S are shared by the whole process, so init() resets them before every case. The
 * tables cover loading, name matching and support; the other tests cover switching, use before a
 * load and replaced codes.
 */
#include "i18n/AppLocale.h"
#include "i18n/AppLocalizationDelegate.h"
#include "i18n/MessageCatalogue.h"
#include "i18n/MessageRegistry.h"
#include "i18n/S.h"

#include <QLocale>
#include <QTest>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace
{
    // The order must match the two lists below, since whole lists are compared.
    QStringList texts(const S& s)
    {
        return {s.close(), s.exit(), s.launch(), s.node(), s.setting()};
    }

    const QStringList english{u"close"_s, u"exit"_s, u"launch"_s, u"node"_s, u"setting"_s};
    const QStringList chinese{u"关闭"_s, u"退出程序"_s, u"启动"_s, u"节点"_s, u"设置"_s};

    // No catalogue becomes an empty string, the form the matching table uses for none.
    QString catalogueName(const MessageCatalogue* catalogue)
    {
        return catalogue ? catalogue->localeName() : QString();
    }
}

class TestLocalization final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before each test function and each data row. load() depends on it: it
    // begins by requiring that no S is current.
    void init() { S::resetForTesting(); }

    void load_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QVariant>("country"); // null: no country code at all
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("messageLocale");
        QTest::addColumn<QStringList>("registered");
        QTest::addColumn<QStringList>("texts");

        QTest::newRow("zh") << u"zh"_s << QVariant() << QString() << u"zh"_s << QStringList{u"zh"_s} << chinese;
        QTest::newRow("en") << u"en"_s << QVariant() << QString() << u"en"_s << QStringList{u"en"_s} << english;
        // The requested name and the registered one differ: messageLocale() gives zh_CN, while
        // isRegistered() is true for zh alone.
        QTest::newRow("zh_CN registers zh, keeps its own name")
            << u"zh"_s << QVariant(u"CN"_s) << QString() << u"zh_CN"_s << QStringList{u"zh"_s} << chinese;
        QTest::newRow("empty country: language alone")
            << u"en"_s << QVariant(QString()) << QString() << u"en"_s << QStringList{u"en"_s} << english;
        QTest::newRow("script and country")
            << u"zh"_s << QVariant(u"TW"_s) << u"Hant"_s << u"zh_Hant_TW"_s << QStringList{u"zh"_s} << chinese;
        QTest::newRow("no catalogue: English defaults")
            << u"fr"_s << QVariant(u"FR"_s) << QString() << u"fr_FR"_s << QStringList{} << english;
        // DD becomes DE in AppLocale before the name is formed, so the locale is recorded as de_DE
        // although the texts stay English.
        QTest::newRow("deprecated country replaced")
            << u"de"_s << QVariant(u"DD"_s) << QString() << u"de_DE"_s << QStringList{} << english;
    }

    void load()
    {
        QFETCH(QString, language);
        QFETCH(QVariant, country);
        QFETCH(QString, script);
        QFETCH(QString, messageLocale);
        QFETCH(QStringList, registered);
        QFETCH(QStringList, texts);

        QVERIFY(!S::maybeOf());
        // A null variant means no country argument. In Qt 6 a variant holding a null QString is
        // not null itself, so the empty-country row takes the other branch and passes an empty
        // string, which must also give plain en.
        const AppLocale locale(
            language, country.isNull() ? std::nullopt : std::optional<QString>(country.toString()), script);
        const S s = AppLocalizationDelegate().load(locale);

        QCOMPARE(MessageRegistry::messageLocale(), messageLocale);
        // Checks the names that must be absent too, so a catalogue registered under the full
        // locale, such as zh_CN, would fail.
        for (const QString& name : {u"en"_s, u"zh"_s, u"zh_CN"_s, u"fr_FR"_s}) {
            QCOMPARE(MessageRegistry::isRegistered(name), registered.contains(name));
        }
        QCOMPARE(::texts(s), texts);
        QCOMPARE(::texts(S::current()), texts);
        QVERIFY(S::maybeOf());
    }

    // The message locale follows the latest load; a registered catalogue does not answer for a
    // locale it does not match, and loading again changes nothing in the registry.
    void switchingLanguages()
    {
        QCOMPARE(texts(S::current()), english); // nothing loaded yet
        QCOMPARE(texts(S::load(AppLocale("zh"))), chinese);
        QCOMPARE(texts(S::load(AppLocale("en"))), english);
        // Both zh and en are registered by now, yet fr matches neither and falls back to the
        // defaults.
        QCOMPARE(texts(S::load(AppLocale(u"fr"_s))), english);
        QVERIFY(MessageRegistry::isRegistered(u"zh"_s));
        QCOMPARE(texts(S::load(AppLocale("zh"))), chinese);
        QCOMPARE(texts(S::load(QLocale(QLocale::Chinese, QLocale::China))), chinese);
        QCOMPARE(MessageRegistry::messageLocale(), u"zh_CN"_s);
        QVERIFY(!MessageRegistry::isRegistered(u"zh_CN"_s));
    }

    void ofBeforeLoad()
    {
        // of() insists on an earlier load, unlike current(), which answers in English without one.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, S::of());
        S::load(AppLocale("en"));
        QCOMPARE(S::of().setting(), u"setting"_s);
    }

    void matching_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("canonical");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<QString>("matched"); // catalogue found by the matching rule, empty for none
        QTest::addColumn<bool>("initialized");

        QTest::newRow("en") << u"en"_s << u"en"_s << true << u"en"_s << true;
        QTest::newRow("zh") << u"zh"_s << u"zh"_s << true << u"zh"_s << true;
        QTest::newRow("zh_CN") << u"zh_CN"_s << u"zh_CN"_s << false << u"zh"_s << true;
        // The canonical form turns the dash into an underscore and raises the country: zh-tw
        // becomes zh_TW.
        QTest::newRow("dash, lower-case country") << u"zh-tw"_s << u"zh_TW"_s << false << u"zh"_s << true;
        // The language keeps its case in the canonical name, yet matching still finds zh.
        QTest::newRow("upper-case language") << u"ZH_HK"_s << u"ZH_HK"_s << false << u"zh"_s << true;
        QTest::newRow("three-letter language") << u"yue_hk"_s << u"yue_HK"_s << false << QString() << false;
        QTest::newRow("en_US") << u"en_US"_s << u"en_US"_s << false << u"en"_s << true;
        QTest::newRow("other language") << u"fr_FR"_s << u"fr_FR"_s << false << QString() << false;
        QTest::newRow("one letter") << u"e"_s << u"e"_s << false << QString() << false;
        QTest::newRow("empty") << QString() << QString() << false << QString() << false;
    }

    void matching()
    {
        QFETCH(QString, name);
        QFETCH(QString, canonical);
        QFETCH(bool, exact);
        QFETCH(QString, matched);
        QFETCH(bool, initialized);

        QCOMPARE(MessageRegistry::canonicalizedLocale(name), canonical);
        QCOMPARE(MessageRegistry::_findExact(name) != nullptr, exact);
        QCOMPARE(MessageRegistry::_messagesExistFor(name), exact);
        QCOMPARE(catalogueName(MessageRegistry::_findGeneratedMessagesFor(name)), matched);
        // Asked before registered(), which can then be expected to return the catalogue the
        // matching rule found.
        QCOMPARE(MessageRegistry::initializeMessages(name), initialized);
        QCOMPARE(catalogueName(MessageRegistry::registered(name)), matched);
    }

    void isSupported_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<bool>("supported");

        // Support goes by language: a country such as TW or GB does not change the answer.
        QTest::newRow("zh_TW") << u"zh"_s << u"TW"_s << true;
        QTest::newRow("en_GB") << u"en"_s << u"GB"_s << true;
        QTest::newRow("zh") << u"zh"_s << QString() << true;
        QTest::newRow("fr") << u"fr"_s << QString() << false;
        // AppLocale turns iw into he, which is not a supported language.
        QTest::newRow("deprecated iw is he") << u"iw"_s << QString() << false;
    }

    void isSupported()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(bool, supported);
        QCOMPARE(AppLocalizationDelegate().isSupported(AppLocale(language, country)), supported);
        QVERIFY(!AppLocalizationDelegate().shouldReload(AppLocalizationDelegate()));
    }

    void deprecatedCodes()
    {
        QCOMPARE(AppLocale(u"iw"_s).languageCode, u"he"_s);
        QCOMPARE(AppLocale(u"in"_s).languageCode, u"id"_s);
        QCOMPARE(AppLocale(u"zh"_s).languageCode, u"zh"_s);
        QCOMPARE(AppLocale(u"zh"_s, u"ZR"_s).countryCode, u"CD"_s);
        // The list comparison also fixes the order, en before zh.
        QCOMPARE(AppLocalizationDelegate::supportedLocales(), (QList<AppLocale>{AppLocale("en"), AppLocale("zh")}));
    }
};

QTEST_GUILESS_MAIN(TestLocalization)
#include "tst_localization.moc"
