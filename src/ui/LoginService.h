#pragma once

#include <QCoroTask>
#include <QWidget>

class FloatingLabelField;
class Messenger;
class NodeBloc;
class QLineEdit;
class QPushButton;
class ServerListFetch;

// The server settings page: the management server's address and the user ID, the fetch of the
// node list, and the two language buttons. Its texts are fixed Chinese in both languages.
class LoginService final : public QWidget
{
    Q_OBJECT

public:
    LoginService(NodeBloc& bloc, Messenger& messenger, QWidget* parent = nullptr);

    QLineEdit* addressController() const;
    QLineEdit* idController() const;
    QPushButton* confirmButton() const { return m_confirmButton; }
    QPushButton* chineseButton() const { return m_chineseButton; }
    QPushButton* englishButton() const { return m_englishButton; }
    ServerListFetch& fetch() const { return *m_fetch; }

    // Fetches the node list for the two fields' texts.
    QCoro::Task<> _getServerList();
    // Loads the stored node list instead.
    QCoro::Task<> _getServerListFromDb();
    // Restores the last accepted address and ID, when both are stored.
    QCoro::Task<> _getSaveValue();

private:
    Q_DISABLE_COPY_MOVE(LoginService)

    NodeBloc& m_bloc;
    ServerListFetch* m_fetch;
    FloatingLabelField* m_addressField;
    FloatingLabelField* m_idField;
    QPushButton* m_confirmButton;
    QPushButton* m_chineseButton;
    QPushButton* m_englishButton;
};
