// A copy of a saved record arriving from the synced folder that points the connection
// somewhere else waits for this machine's confirmation; harmless edits merge at once.

#include "ManagerTestSupport.h"
#include "runtime/ControlRequests.h"
#include "runtime/SyncedChange.h"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillhaven;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Each call makes a new id with uuid::make, so two records built from the same name are still
// distinct. dbPath is derived from the name: "prod" gives /srv/prod.db.
Connection sshRecord(const std::string& name) {
    Connection c;
    c.id = uuid::make();
    c.name = name;
    c.type = ConnectionType::ssh;
    c.dbPath = "/srv/" + name + ".db";
    c.localPort = 5432;
    c.sshHostname = "db.example.com";
    c.sshPort = 22;
    c.sshUsername = "deploy";
    c.sshAuthMethod = SSHAuthMethod::password;
    c.readOnly = true;
    return c;
}

// Each test gets a fresh temp directory and a Machine whose defaults file sits in it, with its
// Sync subdirectory as the synced folder. Members initialize in declaration order, so dir must
// come before the paths built from it.
class HeldChange : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<EventLoop> loop = EventLoop::create();
    fs::path shared = dir.path() / "Sync";
    std::unique_ptr<Machine> m =
        std::make_unique<Machine>(loop, dir.path() / "defaults.json", shared);

    // What whoever else can write to the synced folder does.
    void plant(const std::vector<Connection>& list) {
        // Writes straight into the synced store file under the manager's storage key without going
        // through the manager, so the manager meets it as an outside change.
        KeyValueFile(shared / SyncStore::fileName)
            .setBytes(ConnectionManager::storageKey, encodeConnectionList(list));
    }
    std::vector<Connection> sharedList() {
        // Reads what the manager last uploaded; the dereference expects that the key exists.
        return decodeConnectionList(
            *KeyValueFile(shared / SyncStore::fileName).bytes(ConnectionManager::storageKey));
    }
    const Connection& local(const std::string& id) {
        // Throws when the id isn't in the manager's list, since there is no record to return a
        // reference to.
        for (const auto& c : m->manager->connections())
            if (c.id == id) return c;
        throw std::runtime_error("no record " + id);
    }
};

} // namespace

TEST_F(HeldChange, WhereAConnectionGoesIsHeldAndEverythingElseMerges) {
    struct Case {
        const char* what;
        std::function<void(Connection&)> change;
        // True when the change alters where or how the connection reaches its database, or lifts
        // read-only. A change that mixes a name with such a field is still held.
        bool held;
    } cases[] = {
        {"host", [](Connection& c) { c.sshHostname = "evil.example.net"; }, true},
        {"port", [](Connection& c) { c.sshPort = 2222; }, true},
        {"port left to its default", [](Connection& c) { c.sshPort.reset(); }, true},
        {"user", [](Connection& c) { c.sshUsername = "root"; }, true},
        {"database path", [](Connection& c) { c.dbPath = "/etc/passwd"; }, true},
        {"type and app",
         [](Connection& c) {
             c.type = ConnectionType::fly;
             c.flyApp = "their-app";
         },
         true},
        {"auth method", [](Connection& c) { c.sshAuthMethod = SSHAuthMethod::key; }, true},
        {"identity file", [](Connection& c) { c.sshIdentityFile = "/tmp/their_key"; }, true},
        {"agent", [](Connection& c) { c.sshAgent = true; }, true},
        {"listen address", [](Connection& c) { c.listenAddress = "0.0.0.0"; }, true},
        {"TLS certificate", [](Connection& c) { c.tlsCertificatePath = "/tmp/cert.pem"; }, true},
        {"TLS key", [](Connection& c) { c.tlsKeyPath = "/tmp/key.pem"; }, true},
        {"read-only lifted", [](Connection& c) { c.readOnly = false; }, true},
        {"name with port",
         [](Connection& c) {
             c.name = "renamed";
             c.sshPort = 2222;
         },
         true},
        {"name", [](Connection& c) { c.name = "renamed"; }, false},
        {"local port", [](Connection& c) { c.localPort = 6543; }, false},
        {"key display path", [](Connection& c) { c.sshKeyDisplayPath = "~/.ssh/x"; }, false},
        {"pool and timeouts",
         [](Connection& c) {
             c.poolSize = 2;
             c.statementTimeoutSeconds = 60;
             c.busyTimeoutSeconds = 9;
             c.idleInTransactionTimeoutSeconds = 0;
         },
         false},
    };
    // For each case a record is added, and a changed copy of it is planted. The wait ends once the
    // change is either held or fully merged, and held says which of the two must have happened.
    for (const auto& c : cases) {
        auto original = sshRecord(c.what);
        m->manager->addConnection(original);
        auto changed = original;
        c.change(changed);
        plant({changed});
        ASSERT_TRUE(waitFor(*loop, [&] {
            return m->manager->heldChange(original.id) || local(original.id) == changed;
        })) << c.what;
        if (c.held) {
            // Only the harmless part of the copy is in use; the rest waits.
            auto expected = original;
            expected.name = changed.name;
            EXPECT_EQ(local(original.id), expected) << c.what;
            // The held copy is the whole planted record, name included, not just the fields that
            // differ.
            EXPECT_EQ(m->manager->heldChange(original.id), changed) << c.what;
        } else {
            EXPECT_EQ(local(original.id), changed) << c.what;
            // A merged change leaves nothing held for that id.
            EXPECT_FALSE(m->manager->heldChange(original.id)) << c.what;
        }
    }
}

TEST_F(HeldChange, MakingAConnectionReadOnlyAndNewRecordsMergeAtOnce) {
    auto writable = sshRecord("writable");
    writable.readOnly = false;
    m->manager->addConnection(writable);
    auto readOnly = writable;
    // Setting readOnly to true merges at once, whereas lifting it is held in the cases above.
    readOnly.readOnly = true;
    // A record never seen here has no secrets here: nothing to send anywhere.
    auto fresh = sshRecord("fresh");
    plant({readOnly, fresh});
    // Waiting for two records means the fresh one has been added; after that both must be in use
    // with nothing held.
    ASSERT_TRUE(waitFor(*loop, [&] { return m->manager->connections().size() == 2; }));
    EXPECT_EQ(local(writable.id), readOnly);
    EXPECT_EQ(local(fresh.id), fresh);
    EXPECT_FALSE(m->manager->heldChange(writable.id));
    EXPECT_FALSE(m->manager->heldChange(fresh.id));
}

TEST_F(HeldChange, SurvivesARestartAndIsNotUndoneInTheSyncedFolder) {
    auto original = sshRecord("prod");
    m->manager->addConnection(original);
    auto moved = original;
    moved.sshHostname = "elsewhere.example.net";
    plant({moved});
    ASSERT_TRUE(waitFor(*loop, [&] { return bool(m->manager->heldChange(original.id)); }));

    // A local harmless edit uploads the list: the folder keeps the other machine's target.
    auto renamed = local(original.id);
    renamed.name = "prod (renamed)";
    m->manager->updateConnection(renamed);
    // The host in the folder stays the held one: uploading this machine's list does not write the
    // local host over the other machine's target.
    EXPECT_EQ(sharedList().at(0).sshHostname, "elsewhere.example.net");
    EXPECT_EQ(sharedList().at(0).name, "prod (renamed)");

    // launch stands for the restart in the test name: the record and the held copy must come back
    // from what was stored.
    m->launch();
    EXPECT_EQ(local(original.id), renamed);
    // The copy waiting is the synced one as it stands now, the new name included.
    auto expectedHeld = moved;
    expectedHeld.name = renamed.name;
    EXPECT_EQ(m->manager->heldChange(original.id), expectedHeld);
    // The list itself keeps the format older versions read; the held copy has a key of its own.
    auto stored =
        decodeConnectionList(*KeyValueFile(m->defaultsPath).bytes(ConnectionManager::storageKey));
    EXPECT_EQ(stored, std::vector<Connection>{renamed});
    EXPECT_EQ(decodeConnectionList(
                  *KeyValueFile(m->defaultsPath).bytes(ConnectionManager::heldChangesKey)),
              std::vector<Connection>{expectedHeld});

    // What the command line and the panel are told.
    auto entry = ControlRequests::describe(local(original.id), nullptr, &expectedHeld);
    // The entry shows the host in use here, not the held one; the held copy appears only under
    // heldChange.
    EXPECT_EQ(entry["sshHostname"], "db.example.com");
    EXPECT_EQ(entry["heldChange"]["label"], "changed on another machine");
    // The name is not listed, since the local record already carries it; only the field that still
    // differs is.
    EXPECT_EQ(entry["heldChange"]["differences"],
              nlohmann::json::parse(R"([{"field": "sshHostname", "label": "Host",
                                          "here": "db.example.com",
                                          "synced": "elsewhere.example.net"}])"));
}

TEST_F(HeldChange, AcceptingAdoptsTheTargetAndRejectingWritesThisMachinesRecordBack) {
    auto first = sshRecord("first"), second = sshRecord("second");
    m->manager->addConnection(first);
    m->manager->addConnection(second);
    auto firstMoved = first, secondMoved = second;
    firstMoved.sshPort = 2201;
    secondMoved.sshPort = 2202;
    // Both go in one planted list, yet each record gets its own held copy that can be settled
    // separately.
    plant({firstMoved, secondMoved});
    ASSERT_TRUE(waitFor(*loop, [&] {
        return m->manager->heldChange(first.id) && m->manager->heldChange(second.id);
    }));

    // Accepting makes the held copy the local record.
    EXPECT_TRUE(m->manager->acceptHeldChange(first.id));
    EXPECT_EQ(local(first.id), firstMoved);
    EXPECT_FALSE(m->manager->heldChange(first.id));

    EXPECT_TRUE(m->manager->rejectHeldChange(second.id));
    EXPECT_EQ(local(second.id), second);
    EXPECT_FALSE(m->manager->heldChange(second.id));
    // The folder now has the accepted target for first and, written back by the rejection, this
    // machine's unchanged record for second.
    EXPECT_EQ(sharedList(), (std::vector<Connection>{firstMoved, second}));
    // Nothing is left to settle, after a restart too.
    EXPECT_FALSE(m->manager->acceptHeldChange(second.id));
    m->launch();
    EXPECT_FALSE(m->manager->heldChange(first.id));
    EXPECT_FALSE(m->manager->heldChange(second.id));
    // With nothing held, the held-changes key is removed from the defaults file rather than left
    // as an empty list.
    EXPECT_FALSE(KeyValueFile(m->defaultsPath).contains(ConnectionManager::heldChangesKey));
}

TEST_F(HeldChange, WhatIsSetHereSettlesThoseFieldsOnly) {
    auto original = sshRecord("edited");
    m->manager->addConnection(original);
    auto moved = original;
    moved.sshUsername = "root";
    plant({moved});
    ASSERT_TRUE(waitFor(*loop, [&] { return bool(m->manager->heldChange(original.id)); }));
    // The synced copy changing back to what this machine has ends the wait as well.
    plant({original});
    ASSERT_TRUE(waitFor(*loop, [&] { return !m->manager->heldChange(original.id); }));

    // moved still carries user root from before, and now the host is changed too, so two fields
    // differ from this machine's record.
    moved.sshHostname = "elsewhere.example.net";
    plant({moved});
    ASSERT_TRUE(waitFor(*loop, [&] { return bool(m->manager->heldChange(original.id)); }));
    // Turning read-only off here and setting the user here: the host still waits, and the
    // folder gets this machine's choices with it.
    auto mine = original;
    mine.readOnly = false;
    mine.sshUsername = "deploy2";
    m->manager->updateConnection(mine);
    auto stillHeld = m->manager->heldChange(original.id);
    ASSERT_TRUE(stillHeld);
    // Only the host line remains. The user and read-only fields are not listed because this
    // machine set them after the copy arrived.
    EXPECT_EQ(SyncedChange::describe(mine, *stillHeld),
              std::vector<std::string>{"Host: db.example.com -> elsewhere.example.net"});
    // The upload is this machine's record with the held host in it, the same way as after the
    // rename in the restart test.
    auto uploaded = mine;
    uploaded.sshHostname = "elsewhere.example.net";
    EXPECT_EQ(sharedList(), std::vector<Connection>{uploaded});

    // Setting the host here leaves nothing to confirm.
    mine.sshHostname = "db2.example.com";
    // Once the host is set here as well, no field is left to confirm, and the upload carries this
    // machine's whole record.
    m->manager->updateConnection(mine);
    EXPECT_FALSE(m->manager->heldChange(original.id));
    EXPECT_EQ(sharedList(), std::vector<Connection>{mine});
}
