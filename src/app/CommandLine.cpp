/*
 * Decides from the raw arguments whether the process prints a text and ends, or starts the client.
 * handle runs answer on the converted argv first and builds an application object only when there
 * is something to print; startsHidden parses separately for a launch that goes on. Both parsers
 * share the hidden option and the long-word mode, so --hidden reads the same in both.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace CommandLine
{
    namespace
    {
        const QCommandLineOption hidden(QStringLiteral("hidden"),
            QStringLiteral("Start with the window hidden in the tray; shown when no tray appears within 5 s."));
    }

    std::optional<QString> answer(const QStringList& arguments)
    {
        QCommandLineParser parser;
        // Qt's single-dash words stay whole: "-reverse" is not "-r -e -v ...".
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.setApplicationDescription(
            QStringLiteral("Desktop client for the Vantrel tunnelling proxy service: lists the proxy nodes of your\n"
                           "management server and connects through the one you pick."));
        const QCommandLineOption help(
            {QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Display this help and exit."));
        const QCommandLineOption version(
            {QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Display the version and exit."));
        parser.addOption(help);
        parser.addOption(version);
        // Registered here so that the help lists it; startsHidden is what tests it.
        parser.addOption(hidden);
        // Unknown options are Qt's own or mistakes; either way the client starts as it always did.
        parser.parse(arguments);
        // Help wins when both are given: "--version -h" prints the help.
        if (parser.isSet(help)) {
            return parser.helpText();
        }
        if (parser.isSet(version)) {
            return QStringLiteral("vantrel-desktop " VANTREL_VERSION "\n");
        }
        return std::nullopt;
    }

    bool startsHidden(const QStringList& arguments)
    {
        QCommandLineParser parser;
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(hidden);
        // parse reports an unknown option through its return value, where process() would end the
        // program, so Qt's own options pass.
        parser.parse(arguments);
        return parser.isSet(hidden);
    }

    std::optional<int> handle(int argc, char** argv)
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i) {
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
        if (!answer(arguments)) {
            return std::nullopt;
        }
        // Only now an application object: the help text names the program from its arguments.
        const QCoreApplication app(argc, argv);
        const QByteArray bytes = answer(QCoreApplication::arguments())->toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
        // An engaged 0 means finished with success; only nullopt lets the client start.
        return 0;
    }
}
