#pragma once

#include "state/NodeModel.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>

#include <chrono>

class NodeBloc;

// Writes latest.json, the proxy core's configuration for one node, from the configuration template.
class ServerFileConfig final
{
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::chrono::milliseconds pageSwitchDelay{2000};

    // Writes the file for the node; completes with "success", throws when a step fails.
    QCoro::Task<QString> changeConfig(NodeModel node);

    // After a successful fetch: the answer's first server goes into the file, the whole server
    // list into the preferences, and the window switches to the node list a moment after writing.
    QCoro::Task<> writeFetched(
        Json answer, QPointer<NodeBloc> bloc, std::chrono::milliseconds switchDelay = pageSwitchDelay);

    // A member's text: a string as it is, a number in decimal, true/false, and "null" for null
    // or a missing member.
    static QString textForm(const Json* value);

    static void resetTemplateForTesting();

private:
    // The template, read once per run and then served from memory.
    static QByteArray templateText();
    static Json loadTemplate();
    // Compact JSON: no white space, members in order, minimal escaping, shortest numbers.
    static QString encode(const Json& value);
    // A text as the content of a JSON string, without the quotation marks.
    static QString escaped(const QString& text);
    static void setOutbound(Json& config, Json address, Json password, Json port);
    static QString render(const Json& config, const QString& host, const QString& ip, const QString& dir);
    static QString configDir();
    static void writeFile(const QString& path, const QString& text);
};
