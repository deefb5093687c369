#pragma once

#include <QCoroTask>
#include <QWidget>

class FloatingLabelField;
class Messenger;
class NodeBloc;
class QCheckBox;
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
    QCheckBox* startAtLoginBox() const { return m_startAtLoginBox; }
    QCheckBox* connectOnStartBox() const { return m_connectOnStartBox; }
    ServerListFetch& fetch() const { return *m_fetch; }

    // Fetches the node list for the two fields' texts.
    QCoro::Task<> _getServerList();
    // Loads the stored node list instead.
    QCoro::Task<> _getServerListFromDb();
    // Restores the last accepted address and ID, when both are stored.
    QCoro::Task<> _getSaveValue();

private:
    Q_DISABLE_COPY_MOVE(LoginService)

    void showStartOptionTexts();
    void setStartAtLogin(bool on);

    NodeBloc& m_bloc;
    Messenger& m_messenger;
    ServerListFetch* m_fetch;
    FloatingLabelField* m_addressField;
    FloatingLabelField* m_idField;
    QPushButton* m_confirmButton;
    QPushButton* m_chineseButton;
    QPushButton* m_englishButton;
    // The two start-up preferences, below the page's own controls; both off until the user turns them on.
    QCheckBox* m_startAtLoginBox;
    QCheckBox* m_connectOnStartBox;
};
