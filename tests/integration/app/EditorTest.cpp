// The connection editor: validation, the secrets it keeps in the keyring, unlocking a
// protected key with ssh-keygen, and testing against a real SSH server.

#include "AddConnectionView.h"
#include "AppTestSupport.h"
#include "KeyFiles.h"
#include "PrivateBus.h"
#include "SSHServer.h"
#include "secrets/KeychainHelper.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace quillhaven;
using apptest::waitUntil;

// Registers the SSH server environment with gtest before main runs, so the server is set up once
// for the whole binary; tests fetch it through SSHEnvironment::server() and check available()
// before using it.
static ::testing::Environment* const sshEnvironment =
    ::testing::AddGlobalTestEnvironment(new sshtest::SSHEnvironment);

namespace {

// Drives the add and edit form through its named child widgets, as a user would.
class EditorTest : public apptest::PanelTest {
protected:
    // Setting the page replaces the page widget, so each call returns a new form; the cast gives
    // nullptr if the current page is not the form.
    AddConnectionView* openAdd() {
        panel().setCurrentPage(MenuBarPage::addConnection());
        return qobject_cast<AddConnectionView*>(panel().pageWidget());
    }
    // The fields of an edit form are not filled at once (the password comes from the keyring), so
    // this waits up to the default five seconds for isPopulated(). A timeout counts as a failure,
    // but the form is still returned.
    AddConnectionView* openEdit(const Connection& c) {
        panel().setCurrentPage(MenuBarPage::editConnection(c));
        auto* form = qobject_cast<AddConnectionView*>(panel().pageWidget());
        EXPECT_TRUE(waitUntil([&] { return form->isPopulated(); }));
        return form;
    }
    // Clears the field, then types key by key with QTest, so validators and change handlers see
    // each character as they would from a user; this is why letters typed into port fields are
    // dropped. The ASSERT only returns from this helper.
    void type(const char* field, const QString& text) {
        auto* edit = find<QLineEdit>(field);
        ASSERT_NE(edit, nullptr) << field;
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    // Fills every field a password SSH record needs and leaves the port fields at their defaults;
    // the validation cases each spoil one field of this valid form.
    void fillSSH() {
        type("name", "Orders");
        type("sshHostname", "db.example.com");
        type("sshUsername", "deploy");
        type("sshPassword", "pw");
        type("dbPath", "/srv/orders.db");
    }
    QPushButton* save() { return find<QPushButton>("save"); }
};

TEST_F(EditorTest, NewConnectionStartsAsSSHWithPasswordAndTheNextFreePort) {
    auto* form = openAdd();
    EXPECT_EQ(find<QLineEdit>("sshPort")->text(), "22");
    // The default local port comes from the manager's next free port, so it is compared with the
    // manager and not with a fixed number.
    EXPECT_EQ(find<QLineEdit>("localPort")->text(), QString::number(manager->nextAvailablePort()));
    EXPECT_TRUE(find<QLineEdit>("sshPassword")->isVisible());
    EXPECT_EQ(save()->text(), "Add");
    // An empty new form is invalid, so Save starts disabled.
    EXPECT_FALSE(save()->isEnabled());
    EXPECT_FALSE(form->isFormValid());
}

TEST_F(EditorTest, SaveIsEnabledExactlyForValidForms) {
    struct Case {
        const char* field;
        QString text;
        bool valid;
    } cases[] = {
        {"localPort", "1023", false},  {"localPort", "1024", true}, {"localPort", "65535", true},
        {"localPort", "65536", false}, {"localPort", "", false},    {"name", "   ", false},
        {"name", "\tOrders ", true},   {"dbPath", " ", false},      {"sshHostname", "", false},
        {"sshUsername", " ", false},   {"sshPassword", "", false},  {"sshPassword", " ", true},
        {"sshPort", "", false},        {"sshPort", "0", true},      {"sshPort", "65536", false},
    };
    // Each case starts from a fresh valid form with local port 5555 and changes one field. The
    // table pins the edges: local ports 1024 to 65535 pass while 1023, 65536 and empty fail; names
    // and paths are judged after trimming, so whitespace alone fails, while a password of one
    // space counts as a password and an SSH port of 0 is accepted.
    for (const auto& k : cases) {
        openAdd();
        fillSSH();
        type("localPort", "5555");
        type(k.field, k.text);
        EXPECT_EQ(save()->isEnabled(), k.valid) << k.field << " = '" << k.text.toStdString() << "'";
    }
}

TEST_F(EditorTest, LettersTypedIntoPortFieldsGoAwayAtOnce) {
    openAdd();
    for (const char* field : {"localPort", "sshPort"}) {
        // Non-digits are dropped as each key arrives, so 5a4b3c leaves 543.
        type(field, "5a4b3c");
        EXPECT_EQ(find<QLineEdit>(field)->text(), "543") << field;
    }
    // parsePort takes a leading sign, so +80 is 80 and -0 is 0, but a negative value is rejected
    // and only ASCII digits count.
    EXPECT_EQ(form::parsePort("+80"), 80);
    EXPECT_EQ(form::parsePort("-0"), 0);
    EXPECT_EQ(form::parsePort("-1"), std::nullopt);
    EXPECT_EQ(form::parsePort("٣"), std::nullopt) << "numeric, but not an ASCII digit";
}

TEST_F(EditorTest, AdvancedPoolAndTimeoutFieldsTakeDigitsInRangeAndSaveWithTheRecord) {
    struct Case {
        const char* field;
        QString typed;
        QString kept;
        bool valid;
    } cases[] = {
        {"poolSize", "", "", true},
        {"poolSize", "16", "16", true},
        {"poolSize", "17", "17", false},
        {"poolSize", "0", "0", false},
        {"poolSize", "2x", "2", true},
        {"statementTimeout", "0", "0", false},
        {"statementTimeout", "86400", "86400", true},
        {"busyTimeout", "0", "0", true},
        {"busyTimeout", "3601", "3601", false},
        {"idleInTransactionTimeout", "0", "0", true},
        {"idleInTransactionTimeout", "-5", "5", true},
    };
    // The table shows the ranges enforced: pool size 1 to 16, statement timeout above 0 with 86400
    // allowed, busy timeout 0 allowed but 3601 not, idle-in-transaction timeout 0 allowed. An
    // empty field is valid, and a minus sign is filtered like a letter, so -5 is kept as 5.
    for (const auto& k : cases) {
        openAdd();
        fillSSH();
        type(k.field, k.typed);
        EXPECT_EQ(find<QLineEdit>(k.field)->text(), k.kept) << k.field;
        EXPECT_EQ(save()->isEnabled(), k.valid)
            << k.field << " = '" << k.typed.toStdString() << "'";
        // A bad value opens the section and says why Save is off.
        auto* error = find<QLabel>("settingsError");
        // For these cases the error label is shown exactly when Save is disabled.
        EXPECT_EQ(!error->isHidden(), !k.valid) << k.field;
        if (!k.valid) {
            EXPECT_TRUE(find<QLineEdit>(k.field)->isVisible());
            EXPECT_TRUE(error->text().contains("must be a number from"))
                << error->text().toStdString();
        }
    }

    // Saved values go into the record; fields left empty stay unset (the defaults).
    openAdd();
    fillSSH();
    type("poolSize", "2");
    type("idleInTransactionTimeout", "0");
    // An empty field shows its default as a placeholder, 30 for the statement timeout, without
    // writing it into the record.
    EXPECT_EQ(find<QLineEdit>("statementTimeout")->placeholderText(), "30");
    save()->click();
    ASSERT_TRUE(waitUntil([&] { return manager->connections().size() == 1; }));
    Connection saved = manager->connections()[0];
    // Typed values land in the optional fields, and 0 for the idle timeout is kept as a real zero,
    // distinct from unset.
    EXPECT_EQ(saved.poolSize, 2u);
    EXPECT_EQ(saved.idleInTransactionTimeoutSeconds, 0u);
    EXPECT_EQ(saved.statementTimeoutSeconds, std::nullopt);
    EXPECT_EQ(saved.busyTimeoutSeconds, std::nullopt);

    // Editing shows them with the section open; clearing one goes back to its default.
    openEdit(saved);
    EXPECT_TRUE(find<QLineEdit>("poolSize")->isVisible());
    EXPECT_EQ(find<QLineEdit>("poolSize")->text(), "2");
    EXPECT_EQ(find<QLineEdit>("idleInTransactionTimeout")->text(), "0");
    type("poolSize", "");
    save()->click();
    // Emptying the pool size on edit makes it unset again, while the untouched idle timeout keeps
    // its stored 0.
    ASSERT_TRUE(waitUntil([&] { return !manager->connections()[0].poolSize.has_value(); }));
    EXPECT_EQ(manager->connections()[0].idleInTransactionTimeoutSeconds, 0u);
}

TEST_F(EditorTest, SavingStoresTheSecretOfTheChosenMethodAndDropsTheOther) {
    auto* form = openAdd();
    fillSSH();
    type("name", "  Orders  ");
    save()->click();
    // Saving is not immediate, so the record is awaited; a successful save returns the panel to
    // the list page.
    ASSERT_TRUE(waitUntil([&] { return !manager->connections().empty(); }));
    EXPECT_EQ(panel().currentPage(), MenuBarPage::list());
    Connection saved = manager->connections()[0];
    // The name is stored trimmed, and the SSH port is the form's default of 22.
    EXPECT_EQ(saved.name, "Orders");
    EXPECT_EQ(saved.sshPort, 22);
    // The password is kept in the keyring under the connection id, not in the record.
    EXPECT_EQ(KeychainHelper::loadPassword(saved.id), "pw");
    (void)form;

    // Password -> key: the key is stored and the password deleted.
    auto& server = sshtest::SSHEnvironment::server();
    ASSERT_TRUE(server.available()) << server.skipReason();
    // Set before browseForSSHKey, which asks the fixture's chooseKeyFile hook and so gets this
    // path.
    keyFileAnswer = QString::fromStdString(server.keyFile("k_ed25519"));
    form = openEdit(saved);
    EXPECT_EQ(find<QLineEdit>("sshPassword")->text(), "pw") << "filled from the keyring";
    find<Segmented>("authPicker")->setIndex(1);
    EXPECT_FALSE(save()->isEnabled()) << "no key yet";
    // Loads the key through the fixture's file dialog hook; after this the form holds key data and
    // Save can be enabled.
    form->browseForSSHKey();
    EXPECT_TRUE(form->hasKeyData());
    save()->click();
    ASSERT_TRUE(
        waitUntil([&] { return manager->connections()[0].sshAuthMethod == SSHAuthMethod::key; }));
    // After the switch, the record keeps the chosen path for display, the key's content is in the
    // keyring, and the old password is gone from it.
    EXPECT_EQ(manager->connections()[0].sshKeyDisplayPath, keyFileAnswer.toStdString());
    EXPECT_EQ(KeychainHelper::loadSSHKey(saved.id), server.key("k_ed25519"));
    EXPECT_EQ(KeychainHelper::loadPassword(saved.id), std::nullopt);

    // Key -> password: the reverse.
    form = openEdit(manager->connections()[0]);
    EXPECT_TRUE(form->hasKeyData()) << "the stored key counts as loaded";
    find<Segmented>("authPicker")->setIndex(0);
    type("sshPassword", "pw2");
    save()->click();
    ASSERT_TRUE(waitUntil(
        [&] { return manager->connections()[0].sshAuthMethod == SSHAuthMethod::password; }));
    // Going back to a password clears both the display path and the stored key.
    EXPECT_EQ(manager->connections()[0].sshKeyDisplayPath, std::nullopt);
    EXPECT_EQ(KeychainHelper::loadPassword(saved.id), "pw2");
    EXPECT_EQ(KeychainHelper::loadSSHKey(saved.id), std::nullopt);
}

TEST_F(EditorTest, FlyConnectionKeepsItsTypeAndSavingItDropsEverySecret) {
    auto c = apptest::flyRecord("Analytics", 5434);
    manager->addConnection(c);
    // A stray password is planted so the save can be seen removing secrets that a Fly record does
    // not use.
    KeychainHelper::savePassword("left over", c.id);
    openEdit(c);
    // The type of an existing connection cannot be changed.
    EXPECT_FALSE(find<Segmented>("typePicker")->isEnabled());
    EXPECT_EQ(find<QLineEdit>("flyApp")->text(), "app-Analytics");
    type("flyApp", "renamed-app");
    save()->click();
    ASSERT_TRUE(waitUntil([&] { return manager->connections()[0].flyApp == "renamed-app"; }));
    EXPECT_EQ(manager->connections()[0].sshHostname, std::nullopt);
    EXPECT_EQ(KeychainHelper::loadPassword(c.id), std::nullopt);
}

TEST_F(EditorTest, ProtectedKeyIsAskedForUntilThePassphraseIsRightAndTheFileStaysAsItWas) {
    std::string key = dir / "protected";
    // -N sets the passphrase, so the key is written protected.
    auto made = testsupport::run("ssh-keygen -q -t ed25519 -N 'open sesame' -C t -f " + key);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::string before = sshtest::readFile(key);
    ASSERT_TRUE(KeyFiles::isKeyEncrypted(QByteArray::fromStdString(before)));

    auto* form = openAdd();
    find<Segmented>("authPicker")->setIndex(1);
    keyFileAnswer = QString::fromStdString(key);

    // Cancelled: nothing changes.
    form->browseForSSHKey();
    // With no answers queued, the prompt returns nullopt, which cancels the load and leaves the
    // path empty.
    EXPECT_FALSE(form->hasKeyData());
    EXPECT_EQ(find<QLineEdit>("sshKeyPath")->text(), "");

    prompts.clear();
    // Three answers for three prompts. The empty answer is asked again with the first wording, the
    // wrong one with the retry wording, and the third answer unlocks the key.
    passphraseAnswers = {"", "wrong", "open sesame"};
    form->browseForSSHKey();
    EXPECT_EQ(prompts,
              (QStringList{"This key is passphrase-protected. Enter the passphrase to unlock it.",
                           "This key is passphrase-protected. Enter the passphrase to unlock it.",
                           "Incorrect passphrase. Please try again."}));
    ASSERT_TRUE(form->hasKeyData());
    EXPECT_EQ(find<QLineEdit>("sshKeyPath")->text(), QString::fromStdString(key));
    EXPECT_EQ(sshtest::readFile(key), before) << "the chosen file is never changed";
    EXPECT_TRUE(find<QLabel>("keyLoaded")->isVisible());
}

TEST(KeyFilesTest, OnlyOpenSSHKeysWithACipherCountAsProtected) {
    auto& server = sshtest::SSHEnvironment::server();
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    struct Case {
        std::string name;
        bool encrypted;
    } cases[] = {{"k_ed25519", false},
                 {"k_rsa", false},
                 {"k_rsa_pem", false},
                 {"k_ecdsa256", false},
                 {"k_encrypted", true}};
    // Only k_encrypted must count as protected; the other keys, including the PEM-format RSA one,
    // count as unprotected.
    for (const auto& k : cases)
        EXPECT_EQ(KeyFiles::isKeyEncrypted(QByteArray::fromStdString(server.key(k.name))),
                  k.encrypted)
            << k.name;
    // Input that is not text gives false and no error.
    EXPECT_FALSE(KeyFiles::isKeyEncrypted("\xff\xfe not text"));
    // A carriage return breaks the base64: such a key is used as it is.
    std::string crlf = server.key("k_encrypted");
    // Each newline becomes CR LF; the index steps two past each match to skip the inserted pair,
    // so no newline is replaced twice.
    for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2)
        crlf.replace(at, 1, "\r\n");
    EXPECT_FALSE(KeyFiles::isKeyEncrypted(QByteArray::fromStdString(crlf)));
}

TEST_F(EditorTest, TestingAnEditedConnectionUsesTheStoredPasswordNotTheTypedOne) {
    auto& server = sshtest::SSHEnvironment::server();
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    std::string db = server.makeDatabase("editor.db", "CREATE TABLE t(x);");
    Connection c = apptest::sshRecord("Remote", 6000);
    c.sshHostname = "127.0.0.1";
    c.sshPort = server.port();
    c.sshUsername = sshtest::user;
    c.dbPath = db;
    manager->addConnection(c);
    // The right password exists only in the keyring; the record holds none.
    KeychainHelper::savePassword(sshtest::password, c.id);

    auto* form = openEdit(c);
    // The field is changed after the form has loaded, so a passing test shows that the stored
    // password, not the typed one, was used.
    type("sshPassword", "typed but not saved");
    auto* test = find<QPushButton>("test");
    ASSERT_TRUE(test->isEnabled());
    test->click();
    // While the test runs, the button reads Testing... and is disabled.
    EXPECT_EQ(test->text(), "Testing...");
    EXPECT_FALSE(test->isEnabled());
    // Waits up to 60 s because the test reaches a real SSH server.
    ASSERT_TRUE(waitUntil(
        [&] { return form->testStatus() != AddConnectionView::TestStatus::testing; }, 60000));
    EXPECT_EQ(form->testStatus(), AddConnectionView::TestStatus::success)
        << form->testMessage().toStdString();

    // A new connection is tested with what is typed: here a wrong password fails.
    form = openAdd();
    type("sshHostname", "127.0.0.1");
    type("sshPort", QString::number(server.port()));
    type("sshUsername", QString::fromStdString(sshtest::user));
    type("sshPassword", "wrong");
    type("dbPath", QString::fromStdString(db));
    find<QPushButton>("test")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return form->testStatus() != AddConnectionView::TestStatus::testing; }, 60000));
    EXPECT_EQ(form->testStatus(), AddConnectionView::TestStatus::failed);
    EXPECT_TRUE(find<QWidget>("testBanner")->isVisible());
    EXPECT_EQ(find<QLabel>("testMessage")->text(), form->testMessage());

    // Another connection type clears the verdict.
    find<Segmented>("typePicker")->setIndex(1);
    EXPECT_EQ(form->testStatus(), AddConnectionView::TestStatus::idle);
    EXPECT_FALSE(find<QWidget>("testBanner")->isVisible());
}

} // namespace

TEST_F(EditorTest, SavingATargetWithoutAPassingTestAsksFirst) {
    // No test yet: asked; Cancel keeps the form and saves nothing.
    saveUntestedAnswer = false;
    openAdd();
    fillSSH();
    save()->click();
    ASSERT_EQ(saveQuestions.size(), 1);
    EXPECT_TRUE(saveQuestions[0].contains("not been tested")) << saveQuestions[0].toStdString();
    EXPECT_TRUE(manager->connections().empty());
    EXPECT_EQ(panel().currentPage(), MenuBarPage::addConnection());

    // A failed test: the question quotes the failure; Save Anyway saves.
    auto* form = openAdd();
    fillSSH();
    type("sshHostname", "127.0.0.1");
    type("sshPort", "1"); // nothing listens on port 1
    find<QPushButton>("test")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return form->testStatus() != AddConnectionView::TestStatus::testing; }, 60000));
    ASSERT_EQ(form->testStatus(), AddConnectionView::TestStatus::failed);
    // Changed only after the test, so the second question is answered Save Anyway.
    saveUntestedAnswer = true;
    save()->click();
    ASSERT_EQ(saveQuestions.size(), 2);
    // The question carries the failure message after failed: and a newline.
    EXPECT_TRUE(saveQuestions[1].contains("failed:\n" + form->testMessage()))
        << saveQuestions[1].toStdString();
    ASSERT_TRUE(waitUntil([&] { return !manager->connections().empty(); }));

    // Editing only the name of a saved connection asks nothing; changing its host does.
    Connection saved = manager->connections()[0];
    openEdit(saved);
    type("name", "Orders, renamed");
    // A name change leaves the target as it was, so no question is asked and the count stays at 2.
    save()->click();
    ASSERT_TRUE(waitUntil([&] { return manager->connections()[0].name == "Orders, renamed"; }));
    EXPECT_EQ(saveQuestions.size(), 2);
    openEdit(manager->connections()[0]);
    type("sshHostname", "db2.example.com");
    save()->click();
    // A host change needs a new test, so a third question is asked, still answered with true.
    EXPECT_EQ(saveQuestions.size(), 3);
}

TEST_F(EditorTest, EditingTheTargetAfterATestClearsItsVerdict) {
    auto* form = openAdd();
    fillSSH();
    type("sshHostname", "127.0.0.1");
    type("sshPort", "1");
    find<QPushButton>("test")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return form->testStatus() != AddConnectionView::TestStatus::testing; }, 60000));
    ASSERT_EQ(form->testStatus(), AddConnectionView::TestStatus::failed);
    // One character added to the database path, part of the target, drops the failed verdict back
    // to idle.
    QTest::keyClicks(find<QLineEdit>("dbPath"), "x");
    EXPECT_EQ(form->testStatus(), AddConnectionView::TestStatus::idle);
    EXPECT_FALSE(find<QWidget>("testBanner")->isVisible());
}

TEST(StandardDialogs, ReturnAndEscapeNeverConfirmDeletingOrSavingUntested) {
    // The real desktop dialogs, not the fixture's hooks.
    auto dialogs = Dialogs::standard();
    struct Case {
        const char* name;
        Qt::Key key;
        std::function<bool()> ask;
    };
    std::vector<Case> cases = {
        {"delete/Return", Qt::Key_Return,
         [&] { return dialogs.confirmDelete(nullptr, "Delete Connection", "Delete it?"); }},
        {"delete/Escape", Qt::Key_Escape,
         [&] { return dialogs.confirmDelete(nullptr, "Delete Connection", "Delete it?"); }},
        {"save/Return", Qt::Key_Return,
         [&] { return dialogs.confirmSaveUntested(nullptr, "Save it anyway?"); }},
    };
    for (const auto& c : cases) {
        bool pressed = false;
        // ask() blocks in the modal box's own event loop, and this zero-delay timer fires inside
        // that loop. It presses the key on whatever modal widget is active and records that one
        // was found.
        QTimer::singleShot(0, [&] {
            if (auto* box = QApplication::activeModalWidget()) {
                QTest::keyClick(box, c.key);
                pressed = true;
            }
        });
        // Every case must answer no, so neither Return nor Escape acts as a default that confirms.
        EXPECT_FALSE(c.ask()) << c.name;
        EXPECT_TRUE(pressed) << c.name;
    }
}

// A desktop without a keyring: a session bus where no Secret Service runs. The editor says
// so in words a user can act on, and the two ways to log in that need no keyring save.
TEST_F(EditorTest, WithoutAKeyringTheEditorSaysSoAndOffersTheKeyFileAndTheAgent) {
    // A private session bus where no Secret Service runs. The variable must change before anything
    // reaches the keyring, which the next assertion checks.
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.running());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_FALSE(KeychainHelper::isAvailable())
        << "the keyring was reached before the bus was moved: run this test on its own";

    auto* form = openAdd();
    fillSSH();
    // The form learns that the keyring is missing only after a delay, so this waits for it.
    ASSERT_TRUE(waitUntil([&] { return !form->keyringAvailable(); }));
    auto* notice = find<QLabel>("keyringNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().contains("desktop keyring is unavailable"));
    save()->click();
    ASSERT_TRUE(waitUntil([&] { return form->saveError().has_value(); }, 30000));
    const QString error = *form->saveError();
    EXPECT_TRUE(error.contains("desktop keyring is unavailable")) << error.toStdString();
    EXPECT_TRUE(error.contains("Key File") && error.contains("Agent")) << error.toStdString();
    // The message must name none of these internals, whatever their case.
    for (const char* raw : {"org.freedesktop", "DBus", "D-Bus", "Keychain", "secrets"})
        EXPECT_FALSE(error.contains(raw, Qt::CaseInsensitive))
            << raw << " in " << error.toStdString();
    // The failed save leaves no record behind.
    EXPECT_TRUE(manager->connections().empty());

    // Key file and agent need no keyring: one is saved as a path and the other as a flag, and both
    // carry the key auth method.
    struct Case {
        AddConnectionView::Auth method;
        std::optional<std::string> identityFile;
        bool agent;
    } cases[] = {
        {AddConnectionView::Auth::keyFile, "/home/deploy/.ssh/id_ed25519", false},
        {AddConnectionView::Auth::agent, std::nullopt, true},
    };
    for (const auto& k : cases) {
        form = openAdd();
        fillSSH();
        type("name", k.agent ? "By agent" : "By key file");
        // The picker index is the Auth enum value, so the enum order must match the picker's
        // segments.
        find<Segmented>("authPicker")->setIndex(static_cast<int>(k.method));
        if (k.identityFile) type("sshIdentityFile", QString::fromStdString(*k.identityFile));
        ASSERT_TRUE(waitUntil([&] { return !form->keyringAvailable(); }));
        // The notice stays hidden for ways to log in that need no keyring.
        EXPECT_FALSE(find<QLabel>("keyringNotice")->isVisible());
        // The new record is expected at the end of the list, one more than before.
        std::size_t before = manager->connections().size();
        save()->click();
        ASSERT_TRUE(waitUntil([&] { return manager->connections().size() == before + 1; }, 30000))
            << form->saveError().value_or("").toStdString();
        Connection saved = manager->connections().back();
        EXPECT_EQ(saved.sshIdentityFile, k.identityFile);
        EXPECT_EQ(saved.sshAgent, k.agent);
        EXPECT_EQ(saved.sshAuthMethod, SSHAuthMethod::key);
        // Opened again, the form shows the same way to log in.
        form = openEdit(saved);
        // Reopening must show the same way to log in, so the form must tell key file and agent
        // apart from the saved fields alone.
        EXPECT_EQ(form->auth(), k.method);
    }
}

// A key file is read when the test runs, as a start reads it; an unreadable one says so.
TEST_F(EditorTest, TestingWithAKeyFileReadsTheFile) {
    auto& server = sshtest::SSHEnvironment::server();
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    std::string db = server.makeDatabase("keyfile.db", "CREATE TABLE t(x);");
    struct Case {
        std::string file;
        AddConnectionView::TestStatus status;
        QString message;
    } cases[] = {
        {server.keyFile("k_ed25519"), AddConnectionView::TestStatus::success, ""},
        {server.keyFile("missing"), AddConnectionView::TestStatus::failed,
         "Cannot read the key file"},
    };
    for (const auto& k : cases) {
        auto* form = openAdd();
        type("sshHostname", "127.0.0.1");
        type("sshPort", QString::number(server.port()));
        type("sshUsername", QString::fromStdString(sshtest::user));
        find<Segmented>("authPicker")->setIndex(static_cast<int>(AddConnectionView::Auth::keyFile));
        type("sshIdentityFile", QString::fromStdString(k.file));
        type("dbPath", QString::fromStdString(db));
        find<QPushButton>("test")->click();
        ASSERT_TRUE(waitUntil(
            [&] { return form->testStatus() != AddConnectionView::TestStatus::testing; }, 60000));
        EXPECT_EQ(form->testStatus(), k.status) << form->testMessage().toStdString();
        EXPECT_TRUE(form->testMessage().contains(k.message)) << form->testMessage().toStdString();
    }
}
