#pragma once

#include "AppContext.h"
#include "model/Connection.h"

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quillhaven {

class Segmented;

// Form values that need no widget: shared by the view and its tests.
namespace form {
// Removes space separators and tabs from both ends; line breaks stay.
QString trimmed(const QString& text);
// An optional "+" or "-", then ASCII digits, at most 65535.
std::optional<std::uint16_t> parsePort(const QString& text);
// The local port: parses and is at least 1024.
bool isPortValid(const QString& text);
// Drops every character that is not numeric.
QString numericOnly(const QString& text);
} // namespace form

// The form that adds a new connection or edits one: validation, the secrets kept in the
// keyring, private-key import and unlocking, and a test against the real database.
class AddConnectionView : public QWidget {
    Q_OBJECT
public:
    enum class TestStatus { idle, testing, success, failed };

    AddConnectionView(std::shared_ptr<AppContext> context, std::optional<Connection> connection,
                      std::function<void()> onDismiss, QWidget* parent = nullptr);

    bool isFormValid() const;
    bool isTestable() const;
    TestStatus testStatus() const { return testStatus_; }
    QString testMessage() const { return testMessage_; }
    std::optional<QString> saveError() const { return saveError_; }
    bool hasKeyData() const { return sshKeyData_.has_value(); }
    // True once the stored secrets of an edited connection are in the form.
    bool isPopulated() const { return populated_; }

    void attemptSave();
    void runConnectionTest();
    void browseForSSHKey();

    // How an SSH connection logs in: the last two need no keyring.
    enum class Auth { password, storedKey, keyFile, agent };
    Auth auth() const;
    // False once the desktop keyring was found unreachable (asked when the form opens).
    bool keyringAvailable() const { return keyringAvailable_; }

Q_SIGNALS:
    void testFinished();
    void saveFinished();

private:
    void buildForm();
    void populateFields();
    void updateVisibility();
    void updateState();
    void setTestStatus(TestStatus status, const QString& message);
    void forgetTestResult();
    bool targetChanged(const Connection& record) const;
    // Whether the chosen way to log in has what it needs (a password, a key, a path).
    bool hasCredentials() const;
    // One line per pool or timeout field that holds a value out of its range.
    QStringList settingErrors() const;
    std::optional<QByteArray> promptAndDecryptKey(const QString& file);
    QLineEdit* addField(QVBoxLayout* layout, const QString& caption, const QString& placeholder,
                        const QString& objectName);

    std::shared_ptr<AppContext> context_;
    std::optional<Connection> connection_;
    std::function<void()> onDismiss_;

    bool showValidationErrors_ = false;
    std::optional<QByteArray> sshKeyData_;
    TestStatus testStatus_ = TestStatus::idle;
    QString testMessage_;
    bool passwordEdited_ = false;
    std::optional<QString> saveError_;
    bool saving_ = false;
    bool populated_ = false;
    bool keyringAvailable_ = true;

    QPushButton* saveButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    Segmented* typePicker_ = nullptr;
    QLineEdit* name_ = nullptr;
    QWidget* flyFields_ = nullptr;
    QLineEdit* flyApp_ = nullptr;
    QWidget* sshFields_ = nullptr;
    QLineEdit* sshHostname_ = nullptr;
    QLineEdit* sshPort_ = nullptr;
    QLineEdit* sshUsername_ = nullptr;
    Segmented* authPicker_ = nullptr;
    QWidget* passwordRow_ = nullptr;
    QLineEdit* sshPassword_ = nullptr;
    QWidget* keyRow_ = nullptr;
    QLineEdit* sshKeyPath_ = nullptr;
    QLineEdit* sshRemoteSqlite_ = nullptr;
    QLabel* keyLoaded_ = nullptr;
    QWidget* identityRow_ = nullptr;
    QLineEdit* sshIdentityFile_ = nullptr;
    QLabel* agentNote_ = nullptr;
    QLabel* keyringNotice_ = nullptr;
    QLineEdit* dbPath_ = nullptr;
    QLineEdit* localPort_ = nullptr;
    QLabel* portWarning_ = nullptr;
    QCheckBox* readOnly_ = nullptr;
    QToolButton* advancedToggle_ = nullptr;
    QWidget* advanced_ = nullptr;
    QLineEdit* listenAddress_ = nullptr;
    QLineEdit* listenPassword_ = nullptr;
    QLineEdit* tlsCertificate_ = nullptr;
    QLineEdit* tlsKey_ = nullptr;
    // Pool size and the three timeouts, in the order of settingRows() in the .cpp.
    std::array<QLineEdit*, 4> settings_{};
    QLabel* settingsError_ = nullptr;
    QLabel* saveErrorLabel_ = nullptr;
    QWidget* testBanner_ = nullptr;
    QLabel* testIcon_ = nullptr;
    QLabel* testText_ = nullptr;
    QPushButton* testButton_ = nullptr;
};

// Two or more exclusive choices side by side.
class Segmented : public QWidget {
    Q_OBJECT
public:
    Segmented(const QStringList& labels, QWidget* parent = nullptr);
    int index() const { return index_; }
    void setIndex(int index);
    QPushButton* segment(int i) const;

Q_SIGNALS:
    void changed(int index);

private:
    int index_ = 0;
    QList<QPushButton*> buttons_;
};

} // namespace quillhaven
