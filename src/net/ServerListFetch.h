#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>

class Messenger;
class NodeBloc;

// Asks the management server for the user's nodes and stores them; falls back to the stored list.
// The settings page hands it the texts of its two fields.
class ServerListFetch final : public QObject
{
    Q_OBJECT

public:
    static constexpr auto path = ":443/vantrel/api/mobile/servers/list";
    static constexpr auto addressPattern = "(https?|ftp|file)://[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|]";

    ServerListFetch(NodeBloc& bloc, Messenger& messages, QObject* parent = nullptr);

    // Tests both inputs, stores them, asks the server and handles its answer or the failure.
    // Completes when the outcome has been handled (the configuration written after a success
    // goes on by itself).
    QCoro::Task<> fetch(QString address, QString id);

    // Loads the stored node list into the store; throws when it cannot be read.
    QCoro::Task<> loadFromDatabase();

    // For tests: how long the window waits after writing the configuration before it switches.
    void setPageSwitchDelay(std::chrono::milliseconds delay) { m_pageSwitchDelay = delay; }

private:
    QCoro::Task<> fallBack(QString error);

    QPointer<NodeBloc> m_bloc;
    Messenger& m_messages;
    std::chrono::milliseconds m_pageSwitchDelay;
};
