#pragma once

#include <QObject>

// Says when the machine has woken from sleep.
class WakeNotifier : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void woken();
};
