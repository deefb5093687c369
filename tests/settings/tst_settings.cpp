#include "TestSupport.h"
#include "settings/ConfigDir.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Resources.h"
#include "settings/SPUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void configDirFollowsHomeAsWritten_data()
    {
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("/home/ada") << QString("/home/ada/.vantrelConfig");
        QTest::newRow("trailing slash kept") << QByteArray("/home/ada/") << QString("/home/ada//.vantrelConfig");
        QTest::newRow("relative, not resolved") << QByteArray("ada/../bob") << QString("ada/../bob/.vantrelConfig");
        QTest::newRow("spaces") << QByteArray("/home/a b") << QString("/home/a b/.vantrelConfig");
    }

    void configDirFollowsHomeAsWritten()
    {
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        const ScopedEnv env("HOME", home);
        QCOMPARE(ConfigDir::fromHome(), std::optional<QString>(expected));
    }

    void configDirNeedsAHome()
    {
        {
            const ScopedEnv unset("HOME", std::nullopt);
            QCOMPARE(ConfigDir::fromHome(), std::nullopt);
        }
        const ScopedEnv empty("HOME", "");
        QCOMPARE(ConfigDir::fromHome(), std::nullopt);
    }

    void ensureCreatesParentsOwnerOnly()
    {
        TempHome home;
        const QString dir = home.path() + "/a/b/.vantrelConfig";
        ConfigDir::ensure(dir);
        QVERIFY(QFileInfo(dir).isDir());
        QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        ConfigDir::ensure(dir); // existing is no error
        QVERIFY(QFileInfo(dir).isDir());
    }

    void ensureTightensAnOpenDirectory()
    {
        TempHome home;
        QDir().mkpath(home.configDir());
        QFile::setPermissions(home.configDir(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        ConfigDir::ensure(home.configDir());
        QCOMPARE(QFileInfo(home.configDir()).permissions() & (QFile::ReadOther | QFile::ExeOther), 0);
    }

    void ensureFailsWhereNothingCanBeCreated()
    {
        TempHome home;
        QVERIFY(writeFile(home.path() + "/file"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ConfigDir::ensure(home.path() + "/file/.vantrelConfig"));
    }

    void preferencesAreOneStoreSeenAtOnceAndPersisted()
    {
        TempHome home;
        auto first = awaitTask(Preferences::obtain());
        auto second = awaitTask(Preferences::obtain());
        QVERIFY(first.value && second.value);
        QCOMPARE(*first.value, *second.value);

        QCOMPARE((*first.value)->getString(PrefKeys::ip), std::nullopt);
        (*first.value)->setString(PrefKeys::ip, " http://a.example ");
        QCOMPARE((*second.value)->getString(PrefKeys::ip), std::optional<QString>(" http://a.example "));

        // A new process sees what the last one set.
        Preferences::resetForTesting();
        QSettings reread(home.preferencesFile(), QSettings::IniFormat);
        QCOMPARE(reread.value(PrefKeys::ip).toString(), QString(" http://a.example "));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::optional<QString>(" http://a.example "));
    }

    void corruptPreferencesFileStartsAfreshAndIsKept()
    {
        TempHome home;
        QDir().mkpath(QFileInfo(home.preferencesFile()).path());
        QVERIFY(writeFile(home.preferencesFile(), "[General]\nkey_locale=en\n\xff\xfe\x00garbage[[[\n=\n"));

        Preferences* preferences = Preferences::instance();
        QVERIFY(QFile::exists(home.preferencesFile() + ".corrupt"));
        preferences->setString(PrefKeys::id, "42");
        QCOMPARE(preferences->getString(PrefKeys::id), std::optional<QString>("42"));
        Preferences::resetForTesting();
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>("42"));
    }

    void anUnwritablePreferencesFileKeepsTheValueForTheRun()
    {
        TempHome home;
        PrintCapture prints;
        QDir().mkpath(QFileInfo(home.preferencesFile()).path());
        QVERIFY(QDir().mkpath(home.preferencesFile())); // a directory where the file should be
        Preferences::instance()->setString(PrefKeys::ip, "http://a.example");
        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::optional<QString>("http://a.example"));
        Preferences::resetForTesting(); // waits for the write
        QVERIFY(prints.lines().join('\n').contains("preference ip not saved"));
    }

    void writesLandInTheOrderSet()
    {
        TempHome home;
        for (int i = 0; i < 50; ++i) {
            Preferences::instance()->setString(PrefKeys::id, QString::number(i));
        }
        Preferences::resetForTesting();
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>("49"));
    }

    void spUtilsBeforeAndAfterInit()
    {
        TempHome home;
        Preferences::instance()->setString(PrefKeys::keyLocale, "en");

        // Before the handle is loaded: the default, and a save is dropped.
        QCOMPARE(SPUtils::getLocale(), QString("zh"));
        SPUtils::saveLocale("fr");
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));

        auto handle = awaitTask(SPUtils::init());
        QVERIFY(handle.value);
        QCOMPARE(*handle.value, Preferences::instance());
        QCOMPARE(SPUtils::getLocale(), QString("en"));
        SPUtils::saveLocale("zh");
        QCOMPARE(SPUtils::getLocale(), QString("zh"));
        QCOMPARE(awaitTask(SPUtils::init()).value, handle.value);
    }

    void spUtilsWithNothingStored()
    {
        TempHome home;
        QVERIFY(awaitTask(SPUtils::init()).value);
        QCOMPARE(SPUtils::getLocale(), QString("zh"));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::nullopt);
    }

    void resourcesFromEnvironmentOrBesideTheExecutable()
    {
        {
            const ScopedEnv set("VANTREL_ASSETS", "/opt/vantrel/assets/");
            QCOMPARE(Resources::path("assets/data/site.dat"), QString("/opt/vantrel/assets/data/site.dat"));
        }
        const ScopedEnv unset("VANTREL_ASSETS", std::nullopt);
        QCOMPARE(Resources::path("assets/images/tray_icon.png"),
            QCoreApplication::applicationDirPath() + "/assets/images/tray_icon.png");
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
