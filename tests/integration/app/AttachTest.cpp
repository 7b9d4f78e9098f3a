// The panel over connections another process owns: `quillhaven-cli daemon` runs them, the
// panel shows them live and drives them through the control socket, ending the panel leaves
// them running, and when the daemon ends the panel takes them over.

#include "AppTestSupport.h"
#include "ConnectionRowView.h"
#include "ServeProcess.h"
#include "runtime/ControlServer.h"
#include "runtime/SharedManager.h"

#include <QToolButton>
#include <future>
#include <nlohmann/json.hpp>

using namespace quillhaven;
using apptest::waitUntil;
using nlohmann::json;

namespace {

// The command line, run while the GUI loop goes on serving (the panel may be the manager
// the command asks).
testsupport::CommandResult cli(const std::string& args) {
    auto done = std::async(std::launch::async, [args] {
        return testsupport::run("timeout 60 " + testsupport::cliPath() + " " + args);
    });
    waitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              70000);
    return done.get();
}

json status() {
    auto result = cli("status --json");
    return json::parse(result.output, nullptr, false);
}

std::string statusOf(const json& status, const std::string& name) {
    for (const auto& e : status.value("connections", json::array()))
        if (e.value("name", "") == name) return e.value("status", "");
    return "(none)";
}

class Attached : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUILLHAVEN_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring wrapper";
        // The Fly.io stand-in runs the console's command on this machine.
        ::setenv("QUILLHAVEN_FLY_PATH", QUILLHAVEN_FIXTURES, 1);
        db = dir / "blog.db";
        ASSERT_EQ(testsupport::run("sqlite3 " + db +
                                   " \"CREATE TABLE posts(title); INSERT INTO "
                                   "posts VALUES ('hello')\"")
                      .exitCode,
                  0);
        port = testsupport::freePort();
        auto added = cli("add --type fly --name Blog --app demo-app --db " + db + " --local-port " +
                         std::to_string(port));
        ASSERT_EQ(added.exitCode, 0) << added.output;
        daemon = std::make_unique<testsupport::ServeProcess>(std::vector<std::string>{"daemon"});
        ASSERT_TRUE(daemon->waitForOutput("Quillhaven manager running")) << daemon->output();
        auto started = cli("start Blog");
        ASSERT_EQ(started.exitCode, 0) << started.output;
    }
    void TearDown() override {
        view.reset();
        settings.reset();
        context.reset();
        shared.reset();
    }

    // The panel as the application builds it.
    void openPanel() {
        ConnectionManager::Options options;
        options.mainQueue = queue;
        shared = SharedManager::open(options);
        context = std::make_shared<AppContext>();
        context->manager = shared->manager();
        settings = std::make_unique<SettingsActions>(context, &updater);
        view = std::make_unique<MenuBarView>(context, settings.get());
        view->show();
    }
    std::shared_ptr<ConnectionState> state() {
        const auto& list = context->manager->connections();
        return list.empty() ? nullptr : context->manager->stateForConnection(list[0].id);
    }
    int psqlRows() {
        auto result = testsupport::psql(port, "SELECT count(*) FROM posts");
        return result.exitCode == 0 ? std::stoi(result.output) : -1;
    }

    testsupport::TempDir dir;
    std::string db;
    std::uint16_t port = 0;
    std::unique_ptr<testsupport::ServeProcess> daemon;
    std::shared_ptr<QtMainQueue> queue = QtMainQueue::create();
    std::unique_ptr<SharedManager> shared;
    std::shared_ptr<AppContext> context;
    UpdaterManager updater;
    std::unique_ptr<SettingsActions> settings;
    std::unique_ptr<MenuBarView> view;
};

TEST_F(Attached, ThePanelShowsAndDrivesTheDaemonsConnectionsAndLeavesThemRunning) {
    openPanel();
    EXPECT_FALSE(shared->ownsConnections());
    EXPECT_EQ(context->manager->ownerPid(), daemon->pid());
    auto rows = view->pageWidget()->findChildren<ConnectionRowView*>();
    ASSERT_EQ(rows.size(), 1);
    ASSERT_NE(state(), nullptr);
    EXPECT_EQ(state()->status(), ConnectionStatus::connected)
        << "the daemon's connection, as it runs there, not started a second time";

    // Live: a client's statement moves the panel's counter.
    ASSERT_EQ(psqlRows(), 1);
    EXPECT_TRUE(waitUntil([&] { return state()->queryCount() >= 1; }));

    // The panel's stop button stops it in the daemon; a start from the command line shows.
    rows[0]->toggleButton()->click();
    EXPECT_EQ(statusOf(status(), "Blog"), "stopped");
    EXPECT_EQ(psqlRows(), -1);
    EXPECT_TRUE(waitUntil([&] { return state()->status() == ConnectionStatus::stopped; }));
    ASSERT_EQ(cli("start Blog").exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return state()->status() == ConnectionStatus::connected; }));

    // A connection added in the panel is the daemon's; one added by the command line shows.
    Connection shop = apptest::flyRecord("Shop", testsupport::freePort());
    context->manager->addConnection(shop);
    EXPECT_EQ(statusOf(status(), "Shop"), "stopped");
    ASSERT_EQ(cli("add --type fly --name Wiki --app w --db /d").exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return context->manager->connections().size() == 3; }));

    // Quitting the panel (what the application does at its end) stops nothing.
    context->manager->saveActiveConnections();
    TearDown();
    EXPECT_EQ(psqlRows(), 1);
    json after = status();
    EXPECT_EQ(after["managerPid"], daemon->pid());
    EXPECT_EQ(statusOf(after, "Blog"), "connected");
}

TEST_F(Attached, WhenTheDaemonEndsThePanelTakesTheConnectionsOver) {
    openPanel();
    ASSERT_FALSE(shared->ownsConnections());
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->waitForExit(std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return shared->ownsConnections(); }, 10000));
    // The list is the saved one; nothing runs until the user starts it, here or from the
    // command line, which now reaches this process.
    ASSERT_EQ(context->manager->connections().size(), 1u);
    EXPECT_EQ(state()->status(), ConnectionStatus::stopped);
    EXPECT_EQ(status()["managerPid"], ::getpid());
    ASSERT_EQ(cli("start Blog").exitCode, 0);
    EXPECT_EQ(state()->status(), ConnectionStatus::connected);
    EXPECT_EQ(psqlRows(), 1);
    context->manager->stopAll();
}

TEST_F(Attached, AStartFromTheCommandLineShowsInThePanelOfAPanelThatOwnsThem) {
    // The daemon of SetUp goes, so the panel is first and the command line attaches to it.
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->waitForExit(std::chrono::seconds(20)));
    openPanel();
    ASSERT_TRUE(shared->ownsConnections());
    auto second = cli("daemon");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.output.find("already running"), std::string::npos) << second.output;
    ASSERT_EQ(cli("start Blog").exitCode, 0);
    EXPECT_EQ(state()->status(), ConnectionStatus::connected);
    EXPECT_EQ(psqlRows(), 1);
    context->manager->stopAll();
}

} // namespace
