// The list page, the pages it leads to and back, the rows and the info page.

#include "AddConnectionView.h"
#include "AppTestSupport.h"
#include "ConnectionInfoView.h"
#include "ConnectionRowView.h"
#include "runtime/ConnectionState.h"
#include "storage/KeyValueFile.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using namespace quillhaven;
using apptest::waitUntil;
using Kind = MenuBarPage::Kind;

namespace {

// Adds nothing to apptest::PanelTest: these tests drive its manager, panel() and find helpers
// directly.
class ListPageTest : public apptest::PanelTest {};

// Before any connection the page shows the empty state and the add button. Afterwards it shows one
// row per connection, in the order they were added rather than by name, so "Orders" comes before
// "Analytics".
TEST_F(ListPageTest, ShowsTheEmptyStateOrOneRowPerConnectionInListOrder) {
    EXPECT_NE(find<QWidget>("emptyState"), nullptr);
    EXPECT_NE(find<QPushButton>("addConnection"), nullptr);

    auto a = apptest::sshRecord("Orders", 5433), b = apptest::flyRecord("Analytics", 5434);
    manager->addConnection(a);
    manager->addConnection(b);
    // Rows appear only once the panel has processed the change, so the test waits for the row of
    // the last connection added before it counts.
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(b.id) != nullptr; }));
    auto* empty = find<QWidget>("emptyState");
    // Either outcome passes: the empty state may be destroyed or only hidden once rows exist.
    EXPECT_TRUE(empty == nullptr || !empty->isVisible());
    auto rows = panel().pageWidget()->findChildren<ConnectionRowView*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->connection().name, "Orders");
    EXPECT_EQ(rows[1]->connection().name, "Analytics");
    // The accessible name joins name, kind, port and status. A record made by sshRecord on 5433
    // that was never started reads "Orders, SSH, port 5433, status Stopped".
    EXPECT_EQ(rows[0]->accessibleName(), "Orders, SSH, port 5433, status Stopped");
}

// Adds connections one by one and checks whether the list's scroll area has room left before the
// eleventh row.
TEST_F(ListPageTest, TheListShowsTenRowsBeforeItScrolls) {
    // The offscreen screen is tall enough for ten rows; six used to scroll.
    std::string last;
    // Walks up the parent chain from the newest row to the first QScrollArea around it. Returns
    // null while that row is not built yet.
    auto list = [&]() -> QScrollArea* {
        for (QWidget* w = panel().rowFor(last); w; w = w->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
        return nullptr;
    };
    // The list scrolls when its vertical bar has a maximum above zero, which means the rows are
    // taller than the viewport.
    auto scrolls = [&] {
        auto* area = list();
        return area && area->verticalScrollBar()->maximum() > 0;
    };
    // Eleven connections on ports 5433 to 5443. The check after the tenth (i = 9) expects no
    // scrolling, and the final check after the eleventh expects it.
    for (int i = 0; i < 11; ++i) {
        auto c = apptest::sshRecord("Connection " + std::to_string(i), 5433 + i);
        manager->addConnection(c);
        last = c.id;
        ASSERT_TRUE(waitUntil([&] { return panel().rowFor(last) != nullptr; }));
        // Lets pending layout events run before the scroll bar's range is read.
        QApplication::processEvents();
        if (i + 1 == 10) {
            // Waits instead of checking once, since the scroll range can lag behind the layout.
            EXPECT_TRUE(waitUntil([&] { return !scrolls(); })) << "ten rows";
        }
    }
    EXPECT_TRUE(waitUntil(scrolls)) << "eleven rows scroll";
}

// Each page change goes through the UI action that leads there, and each check compares the whole
// current page, including the connection it shows.
TEST_F(ListPageTest, PagesMoveOnlyAlongTheirTransitions) {
    auto c = apptest::sshRecord("Orders", 5433);
    manager->addConnection(c);
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(c.id) != nullptr; }));

    // list -> info (a row) -> edit -> list
    QTest::mouseClick(panel().rowFor(c.id), Qt::LeftButton, {}, QPoint(30, 12));
    // A left click on the body of a row opens that connection's info page.
    EXPECT_EQ(panel().currentPage(), MenuBarPage::connectionInfo(c));
    // The record changed meanwhile (another machine): the editor opens on the current one.
    auto renamed = c;
    // The copy keeps c's id, so updateConnection replaces the stored record rather than adding
    // one.
    renamed.name = "Orders (renamed)";
    manager->updateConnection(renamed);
    // The info page was opened with the old name. The editor must show the manager's current
    // record, "Orders (renamed)".
    find<QPushButton>("edit")->click();
    EXPECT_EQ(panel().currentPage().kind, Kind::editConnection);
    EXPECT_EQ(find<QLineEdit>("name")->text(), "Orders (renamed)");
    find<QToolButton>("back")->click();
    EXPECT_EQ(panel().currentPage(), MenuBarPage::list());

    // Ctrl+N opens the add form; Back returns to the list.
    QApplication::setActiveWindow(&panel());
    // Key shortcuts reach only the active window, which is why the panel is made active just
    // before the key click.
    QTest::keyClick(&panel(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(panel().currentPage(), MenuBarPage::addConnection());
    ASSERT_NE(find<QLabel>("title"), nullptr);
    EXPECT_EQ(find<QLabel>("title")->text(), "Add Connection");
    find<QToolButton>("back")->click();
    EXPECT_EQ(panel().currentPage(), MenuBarPage::list());

    // Editing a connection that is gone meanwhile opens on the page's own copy.
    panel().setCurrentPage(MenuBarPage::connectionInfo(renamed));
    // The record is gone from the manager, so the editor can only take the name from the copy the
    // info page was opened with.
    manager->removeConnection(c.id);
    find<QPushButton>("edit")->click();
    EXPECT_EQ(find<QLineEdit>("name")->text(), "Orders (renamed)");
}

TEST_F(ListPageTest, RowMenuOffersItsItemsInOrderAndActsAtOnce) {
    auto c = apptest::sshRecord("Orders", 15432);
    manager->addConnection(c);
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(c.id) != nullptr; }));
    // The caller owns the menu that buildContextMenu returns, so the unique_ptr deletes it.
    std::unique_ptr<QMenu> menu(panel().rowFor(c.id)->buildContextMenu(nullptr));
    EXPECT_EQ(apptest::actionTexts(menu.get()),
              (QStringList{"Start", "—", "Edit", "Copy Connection String", "—", "Enable Read-Only",
                           "—", "Delete"}));

    apptest::actionNamed(menu.get(), "Copy Connection String")->trigger();
    // The string points at localhost and the local port 15432, not at the SSH host.
    EXPECT_EQ(QApplication::clipboard()->text(), "psql -h localhost -p 15432 -U any -d any");

    apptest::actionNamed(menu.get(), "Enable Read-Only")->trigger();
    ASSERT_EQ(manager->connections().size(), 1u);
    // Read-only is switched on at once and stored in the manager, without a prompt.
    EXPECT_TRUE(manager->connections()[0].readOnly);

    // Delete from the row asks nothing.
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(c.id) != nullptr; }));
    // The old menu's texts were fixed when it was built, so a fresh one is built to see the new
    // state. Position 5, which read "Enable Read-Only", now offers the opposite.
    menu.reset(panel().rowFor(c.id)->buildContextMenu(nullptr));
    EXPECT_EQ(apptest::actionTexts(menu.get())[5], "Disable Read-Only");
    apptest::actionNamed(menu.get(), "Delete")->trigger();
    ASSERT_TRUE(waitUntil([&] { return manager->connections().empty(); }));
    // The fixture records every confirmation prompt; an empty record proves Delete asked nothing.
    EXPECT_TRUE(confirmations.isEmpty());
}

// Sets each status directly on the connection's state object and reads the row straight after, so
// the row must react to the status change itself and not only to a real backend.
TEST_F(ListPageTest, StartStopButtonFollowsTheStateAndIsDisabledWhileConnecting) {
    auto c = apptest::sshRecord("Orders", testsupport::freePort());
    manager->addConnection(c);
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(c.id) != nullptr; }));
    auto* row = panel().rowFor(c.id);
    auto state = manager->stateForConnection(c.id);

    // For each status: the toggle button's accessible name, whether it can be clicked, and the
    // first item of the row menu. While connecting, the button reads Stop but is disabled.
    struct Case {
        ConnectionStatus status;
        const char* label;
        bool enabled;
        const char* menuFirst;
    } cases[] = {{ConnectionStatus::stopped, "Start connection", true, "Start"},
                 {ConnectionStatus::connecting, "Stop connection", false, "Stop"},
                 {ConnectionStatus::connected, "Stop connection", true, "Stop"},
                 // Only the user stops a connection waiting for its server.
                 {ConnectionStatus::reconnecting, "Stop connection", true, "Stop"},
                 {ConnectionStatus::error, "Start connection", true, "Start"}};
    // Each check runs right after setStatus with no wait, so the row must update while the status
    // change is being handled.
    for (const auto& k : cases) {
        state->setStatus(k.status);
        EXPECT_EQ(row->toggleButton()->accessibleName(), k.label);
        EXPECT_EQ(row->toggleButton()->isEnabled(), k.enabled);
        std::unique_ptr<QMenu> menu(row->buildContextMenu(nullptr));
        EXPECT_EQ(menu->actions()[0]->text(), k.menuFirst);
    }

    // The button really starts and stops the connection.
    state->setStatus(ConnectionStatus::stopped);
    // From stopped, a click makes one backend that reaches connected on a free port. backendsMade
    // is the fixture's count of backends made.
    row->toggleButton()->click();
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::connected; }));
    EXPECT_EQ(backendsMade, 1);
    // A second click on the same button, now labelled Stop, brings the status back to stopped.
    row->toggleButton()->click();
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::stopped; }));
}

// The error and its message are set before the row exists, so the row is built already in error.
TEST_F(ListPageTest, ErrorBannerFollowsStatusChangesNotTheStatusTheRowWasBuiltWith) {
    auto c = apptest::sshRecord("Orders", 5433);
    manager->addConnection(c);
    auto state = manager->stateForConnection(c.id);
    state->setErrorMessage("SSH connection failed: refused");
    state->setStatus(ConnectionStatus::error);
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(c.id) != nullptr; }));
    auto* row = panel().rowFor(c.id);
    // A row built in error shows no banner; only a change into error later on shows it.
    EXPECT_FALSE(row->isErrorBannerVisible()) << "built in error: no banner yet";

    state->setStatus(ConnectionStatus::connecting);
    EXPECT_FALSE(row->isErrorBannerVisible());
    state->setStatus(ConnectionStatus::error);
    EXPECT_TRUE(row->isErrorBannerVisible());
    EXPECT_TRUE(row->findChild<QWidget*>("errorBanner")->isVisible());

    // Closing hides the banner for this error only; a later change back into error shows it again.
    row->bannerCloseButton()->click();
    EXPECT_FALSE(row->isErrorBannerVisible());
    state->setStatus(ConnectionStatus::connecting);
    state->setStatus(ConnectionStatus::error);
    EXPECT_TRUE(row->isErrorBannerVisible()) << "the next change shows it again";
    // Stopping clears the banner, since a stopped connection carries no error to show.
    state->setStatus(ConnectionStatus::stopped);
    EXPECT_FALSE(row->isErrorBannerVisible());
    // Waiting for its server, the row says why.
    state->setErrorMessage("Connection lost — SSH connection failed: refused");
    // Reconnecting shows the banner too, with the message naming the lost connection.
    state->setStatus(ConnectionStatus::reconnecting);
    EXPECT_TRUE(row->isErrorBannerVisible());
    state->setStatus(ConnectionStatus::connected);
    EXPECT_FALSE(row->isErrorBannerVisible());
}

// TablePlus counts as installed when a `tableplus` program is on PATH; its list lives in the
// folder QUILLHAVEN_TABLEPLUS_DIR names.
class TablePlusTest : public apptest::PanelTest {
protected:
    // Puts a script named tableplus that only exits 0 into a bin folder in the fixture's
    // directory. That folder goes first on PATH so the lookup finds the script, and the TablePlus
    // list folder is pointed into the same directory.
    void SetUp() override {
        apptest::PanelTest::SetUp();
        std::string bin = dir / "bin";
        ::mkdir(bin.c_str(), 0755);
        std::ofstream(bin + "/tableplus") << "#!/bin/sh\nexit 0\n";
        ::chmod((bin + "/tableplus").c_str(), 0755);
        // Kept so that TearDown can put PATH back for the tests that follow.
        oldPath_ = std::getenv("PATH");
        ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
        ::setenv("QUILLHAVEN_TABLEPLUS_DIR", (dir / "tableplus").c_str(), 1);
    }
    // Restores the environment before the base fixture tears down.
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("QUILLHAVEN_TABLEPLUS_DIR");
        apptest::PanelTest::TearDown();
    }
    std::string oldPath_;
};

// Timeline: the first add at 0 s says "Added". The second add at 1.0 s replaces that with "Already
// in TablePlus", and its two seconds start from 1.0 s. At 2.3 s it is still shown, and it clears
// by about 3.0 s, inside the 1.5 s wait.
TEST_F(TablePlusTest, RowConfirmsEachAddForTwoSecondsFromWhenItWasSet) {
    auto c = apptest::sshRecord("Orders", 5433);
    manager->addConnection(c);
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(c.id) != nullptr; }));
    auto* row = panel().rowFor(c.id);
    std::unique_ptr<QMenu> menu(row->buildContextMenu(nullptr));
    // With the fake program on PATH, the TablePlus item is the fourth entry of the menu.
    ASSERT_EQ(apptest::actionTexts(menu.get())[3], "Add to TablePlus");

    // The first add goes into the empty list folder, so it reports "Added"; the same record added
    // again reports "Already in TablePlus".
    apptest::actionNamed(menu.get(), "Add to TablePlus")->trigger();
    EXPECT_EQ(row->contextFeedback(), "Added to TablePlus!");
    apptest::serve(1000);
    apptest::actionNamed(menu.get(), "Add to TablePlus")->trigger();
    EXPECT_EQ(row->contextFeedback(), "Already in TablePlus");
    apptest::serve(1300); // 2.3 s after the first, 1.3 s after the second
    EXPECT_EQ(row->contextFeedback(), "Already in TablePlus");
    EXPECT_TRUE(waitUntil([&] { return !row->contextFeedback(); }, 1500));
}

// The info page's button shows the result of each press in its own text, then reverts to "Add to
// TablePlus" within 2.6 s.
TEST_F(TablePlusTest, InfoPageShowsAddedThenAlreadyExistsAndClearsThem) {
    auto c = apptest::sshRecord("Orders", 5433);
    manager->addConnection(c);
    panel().setCurrentPage(MenuBarPage::connectionInfo(c));
    auto* button = find<QPushButton>("tablePlus");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Add to TablePlus");
    button->click();
    EXPECT_EQ(button->text(), "Added!");
    EXPECT_FALSE(find<QLabel>("tablePlusNote")->isVisible()) << "TablePlus is not running";
    button->click();
    EXPECT_EQ(button->text(), "Already exists");
    EXPECT_TRUE(waitUntil([&] { return button->text() == "Add to TablePlus"; }, 2600));
}

class InfoPageTest : public apptest::PanelTest {};

TEST_F(InfoPageTest, ShowsTheTargetCountersAndTheConnectionString) {
    auto c = apptest::sshRecord("Orders", 5433);
    c.sshUsername.reset(); // no user and no SSH port: "@host:22"
    c.sshAuthMethod = SSHAuthMethod::key;
    c.readOnly = true;
    manager->addConnection(c);
    panel().setCurrentPage(MenuBarPage::connectionInfo(c));
    auto* info = qobject_cast<ConnectionInfoView*>(panel().pageWidget());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->findChild<QLabel*>("target")->text(), "@db.example.com:22");
    EXPECT_EQ(info->findChild<QLabel*>("auth")->text(), "Key Auth");
    EXPECT_EQ(info->findChild<QLabel*>("connectionString")->text(),
              "psql -h localhost -p 5433 -U any -d any");

    // The client and query counters follow the state's setters while connected, and the start/stop
    // button follows the status.
    auto state = manager->stateForConnection(c.id);
    state->setStatus(ConnectionStatus::connected);
    state->setConnectedClients(3);
    state->setQueryCount(42);
    EXPECT_EQ(info->findChild<QLabel*>("clients")->text(), "3");
    EXPECT_EQ(info->findChild<QLabel*>("queries")->text(), "42");
    EXPECT_EQ(info->findChild<QPushButton*>("startStop")->text(), "Stop Connection");

    state->setErrorMessage("Connection lost — the remote server may have shut down or rebooted.");
    // In error, errorText shows the state's message and the button offers to start again.
    state->setStatus(ConnectionStatus::error);
    EXPECT_EQ(info->findChild<QLabel*>("errorText")->text(),
              "Connection lost — the remote server may have shut down or rebooted.");
    EXPECT_EQ(info->findChild<QPushButton*>("startStop")->text(), "Start Connection");

    // Reconnecting: the reason stays in view and the button stops it.
    state->setErrorMessage("Connection lost — SSH connection failed: refused");
    // A reconnecting connection still counts as running, so the button stops it while the reason
    // stays visible.
    state->setStatus(ConnectionStatus::reconnecting);
    EXPECT_EQ(info->findChild<QLabel*>("statusText")->text(), "Reconnecting");
    EXPECT_TRUE(info->findChild<QLabel*>("errorText")->isVisible());
    EXPECT_EQ(info->findChild<QLabel*>("errorText")->text(),
              "Connection lost — SSH connection failed: refused");
    EXPECT_EQ(info->findChild<QPushButton*>("startStop")->text(), "Stop Connection");

    auto* copy = info->findChild<QToolButton*>("copy");
    // The button confirms with "Copied", then reverts to "Copy" within two seconds.
    copy->click();
    EXPECT_EQ(copy->text(), "Copied");
    EXPECT_EQ(QApplication::clipboard()->text(), "psql -h localhost -p 5433 -U any -d any");
    EXPECT_TRUE(waitUntil([&] { return copy->text() == "Copy"; }, 2000));
}

// A client's write transaction keeps every other writer of the file waiting: the page says
// so while it lasts, counting the seconds, and not for a write of a moment.
TEST_F(InfoPageTest, ShowsAClientHoldingAWriteTransactionAndForHowLong) {
    auto c = apptest::sshRecord("Orders", 5433);
    manager->addConnection(c);
    panel().setCurrentPage(MenuBarPage::connectionInfo(c));
    auto* info = qobject_cast<ConnectionInfoView*>(panel().pageWidget());
    ASSERT_NE(info, nullptr);
    // writeHeld is a label on the info page that must exist before any write is held.
    auto* held = info->findChild<QLabel*>("writeHeld");
    ASSERT_NE(held, nullptr);
    auto state = manager->stateForConnection(c.id);
    state->setStatus(ConnectionStatus::connected);
    EXPECT_FALSE(held->isVisible());

    auto now = std::chrono::steady_clock::now();
    // A write that started just now is not shown.
    state->setWriteHeldSince(now);
    EXPECT_FALSE(held->isVisible()) << "a write of a moment";
    // Twelve seconds ago: shown with "(12 s)". The label keeps counting, so "(13 s)" must appear
    // within 2.5 s.
    state->setWriteHeldSince(now - std::chrono::seconds(12));
    EXPECT_TRUE(held->isVisible());
    EXPECT_EQ(held->text(), "A client holds a write transaction (12 s)");
    EXPECT_TRUE(waitUntil(
        [&] { return held->text() == "A client holds a write transaction (13 s)"; }, 2500))
        << held->text().toStdString();
    // std::nullopt means no write is held, and the label hides.
    state->setWriteHeldSince(std::nullopt);
    EXPECT_FALSE(held->isVisible());
}

// confirmAnswer sets the fixture's reply to the prompt. confirmations records each prompt as its
// title and text joined by a bar.
TEST_F(InfoPageTest, DeleteAsksFirstThenReturnsToTheList) {
    auto c = apptest::sshRecord("Orders", 5433);
    manager->addConnection(c);
    panel().setCurrentPage(MenuBarPage::connectionInfo(c));

    // Refused: the record stays and the page stays on the info page.
    confirmAnswer = false;
    find<QPushButton>("delete")->click();
    ASSERT_EQ(confirmations.size(), 1);
    EXPECT_EQ(confirmations[0], "Delete Connection|Are you sure you want to delete \"Orders\"? "
                                "This cannot be undone.");
    EXPECT_EQ(manager->connections().size(), 1u);
    EXPECT_EQ(panel().currentPage().kind, Kind::connectionInfo);

    // Accepted: the record is removed and the panel goes back to the list.
    confirmAnswer = true;
    find<QPushButton>("delete")->click();
    EXPECT_TRUE(manager->connections().empty());
    EXPECT_EQ(panel().currentPage(), MenuBarPage::list());
}

} // namespace

namespace {

// Adds nothing to apptest::PanelTest; the test sets its sync flag and calls launch itself.
class HeldChangePanelTest : public apptest::PanelTest {};

// A synced copy that moves a connection shows on its row and its page until the user answers.
TEST_F(HeldChangePanelTest, RowAndInfoPageOfferAcceptAndReject) {
    // The sync folder must be set before launch() so that the app watches it from the start.
    withSyncFolder = true;
    launch();
    auto billing = apptest::sshRecord("Billing", 5433), orders = apptest::sshRecord("Orders", 5434);
    manager->addConnection(billing);
    manager->addConnection(orders);
    auto billingMoved = billing, ordersMoved = orders;
    billingMoved.sshHostname = "evil.example.net";
    ordersMoved.sshHostname = "db2.example.com";
    // Writes the encoded list straight into the sync folder's file, as another machine would, with
    // both records moved to new hosts.
    KeyValueFile(std::filesystem::path(dir / "Sync") / SyncStore::fileName)
        .setBytes(ConnectionManager::storageKey, encodeConnectionList({billingMoved, ordersMoved}));
    // Returns null when either the row or its heldChange banner is absent.
    auto bannerOf = [&](const std::string& id) -> QWidget* {
        auto* row = panel().rowFor(id);
        return row ? row->findChild<QWidget*>("heldChange") : nullptr;
    };
    // Each moved record is held for an answer, so both rows show a banner.
    ASSERT_TRUE(waitUntil([&] { return bannerOf(billing.id) && bannerOf(orders.id); }));
    EXPECT_EQ(bannerOf(billing.id)->findChild<QLabel*>("heldChangeTitle")->text(),
              "changed on another machine");
    // Details name the field and show the change as old → new.
    EXPECT_EQ(bannerOf(billing.id)->findChild<QLabel*>("heldChangeDetails")->text(),
              "Host: db.example.com → evil.example.net");

    // Rejected on the row: the banner goes, the record stays as it was here.
    bannerOf(billing.id)->findChild<QPushButton*>("rejectChange")->click();
    // Waits for the row to exist again with no banner, since the row may be rebuilt after the
    // answer.
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(billing.id) && !bannerOf(billing.id); }));
    // Rejecting keeps the local record as it was and leaves nothing held for it.
    EXPECT_EQ(manager->connections().at(0), billing);
    EXPECT_FALSE(manager->heldChange(billing.id));

    // Accepted on the info page: back to the list, the record now goes to the new host.
    panel().setCurrentPage(MenuBarPage::connectionInfo(orders));
    // Accepting from the info page returns the panel to the list.
    find<QPushButton>("acceptChange")->click();
    EXPECT_EQ(panel().currentPage(), MenuBarPage::list());
    ASSERT_TRUE(waitUntil([&] { return panel().rowFor(orders.id) && !bannerOf(orders.id); }));
    // The accepted record replaces the local one and keeps its place, second in the list.
    EXPECT_EQ(manager->connections().at(1), ordersMoved);
}

} // namespace
