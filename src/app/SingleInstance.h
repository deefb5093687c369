#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>

class QSocketNotifier;

// One client per user and configuration directory. The first client listens on a local socket in a
// directory only the user can reach; a later launch finds it there, asks it to show its window and
// ends. A socket left behind by a crashed client is replaced.
class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    static constexpr auto request = "show\n";
    static constexpr auto reply = "ok\n";

    enum class Activation
    {
        Activated, // a running client answered and shows its window
        NoClient, // nobody listens at the path
        NoAnswer, // a client holds the path but did not answer in time (stopped, or hung)
    };

    // The socket's path: in the user's runtime directory, else in a directory of the user's own
    // under the temporary directory (made private if it is the user's own but open to others),
    // else, when someone else holds that name, in a private directory under the configuration
    // directory; empty only when none of these can be used.
    static QString socketPath();

    // Asks the client listening at the path to show its window. Runs before the application
    // exists, so it waits on the socket directly, briefly.
    static Activation activate(const QString& path, std::chrono::milliseconds timeout = std::chrono::seconds(2));
    static bool activateRunning(const QString& path, std::chrono::milliseconds timeout = std::chrono::seconds(2))
    {
        return activate(path, timeout) == Activation::Activated;
    }

    explicit SingleInstance(QString path, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Starts serving requests. False when another client already answers at the path (or the path
    // is empty or unusable).
    bool listen();
    bool isListening() const;

Q_SIGNALS:
    // A later launch asks for the window: show, raise and focus it.
    void activationRequested();

private:
    Q_DISABLE_COPY_MOVE(SingleInstance)

    bool bind();
    void accept();
    void readFrom(int fd, QSocketNotifier* notifier);
    void drop(int fd, QSocketNotifier* notifier);

    QString m_path;
    // The listening socket (a plain one: Qt's local server would bring Qt's whole network library
    // into every start) and what each connection has sent so far.
    int m_listener = -1;
    QSocketNotifier* m_notifier = nullptr;
    QHash<int, QByteArray> m_requests;
};
