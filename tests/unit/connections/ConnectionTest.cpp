/*
 * Checks how a Connection record turns into JSON and back. toJSON writes the base keys and adds
 * each optional key only when it is set. fromJSON rebuilds a record, giving defaults for absent or
 * null keys, and throws ConnectionDecodingError naming the first bad key. encodeConnectionList and
 * decodeConnectionList do the same for a whole array and fail it on any one bad record. The
 * round-trip cases compare records with ==, so a separate case proves that == sees each field
 * changed here. The clamp calls on the *Limits objects show that stored pool and timeout values
 * are kept as read and only mapped to defaults or bounds when used.
 */
#include "model/Connection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillhaven;
using nlohmann::json;

namespace {

// Written in upper case, the form fromJSON stores any id spelling in, so a lowercase input can
// later be compared against it directly.
const std::string kId = "6F1C2A30-0B7D-4E59-9A51-3C2D8E4F7A10";

// Sets every SSH field but leaves the newer optionals unset: listen address, TLS, identity file,
// agent, remote sqlite, pool and timeouts. The dbPath holds a space and an apostrophe to check
// that they survive JSON encoding. The equality test changes fields of this record one at a time.
Connection sshRecord() {
    Connection c;
    c.id = kId;
    c.name = "Orders";
    c.type = ConnectionType::ssh;
    c.dbPath = "/srv/it's here/orders.db";
    c.localPort = 5433;
    c.sshHostname = "db.example.com";
    c.sshPort = 2222;
    c.sshUsername = "deploy";
    c.sshAuthMethod = SSHAuthMethod::key;
    c.sshKeyDisplayPath = "/home/me/.ssh/id_ed25519";
    c.readOnly = true;
    return c;
}

// Sets flyApp to an empty string, to show that a set-but-empty optional is written while unset
// ones are not. localPort 0 and readOnly false are the lowest values of their fields. The name
// carries non-ASCII UTF-8 bytes that must come back unchanged.
Connection flyRecord() {
    Connection c;
    c.id = "00000000-0000-0000-0000-000000000001";
    c.name = "Blog \xC3\xA9t\xC3\xA9";
    c.type = ConnectionType::fly;
    c.dbPath = "/data/blog.db";
    c.localPort = 0;
    c.flyApp = "";
    c.readOnly = false;
    return c;
}

// A minimal valid object, to which a case adds or removes keys.
json minimal() {
    // Holds only the four keys that fromJSON needs, so every other field takes its default.
    // Erasing one of these four gives the "is missing" errors checked further down.
    return json{{"id", kId}, {"name", "n"}, {"dbPath", "/d.db"}, {"localPort", 5432}};
}

} // namespace

TEST(Connection, WritesOptionalKeysOnlyWhenPresentAndNeverNull) {
    // The expected text is parsed rather than compared as a string, so key order and whitespace
    // don't matter; only the set of keys and their values must match.
    json ssh = sshRecord().toJSON();
    EXPECT_EQ(ssh, json::parse(R"({"id":"6F1C2A30-0B7D-4E59-9A51-3C2D8E4F7A10","name":"Orders",
        "type":"ssh","dbPath":"/srv/it's here/orders.db","localPort":5433,
        "sshHostname":"db.example.com","sshPort":2222,"sshUsername":"deploy",
        "sshAuthMethod":"key","sshKeyDisplayPath":"/home/me/.ssh/id_ed25519","readOnly":true})"));

    // The empty fly app name is present, not absent; the five unset optionals are left out.
    json fly = flyRecord().toJSON();
    // readOnly is written as false even though an absent readOnly also reads as false, and
    // localPort 0 is written as 0 rather than being dropped.
    EXPECT_EQ(fly, json::parse(R"({"id":"00000000-0000-0000-0000-000000000001",
        "name":"Blog été","type":"fly","dbPath":"/data/blog.db","localPort":0,"flyApp":"",
        "readOnly":false})"));
}

TEST(Connection, ListRoundTripGivesEqualRecords) {
    Connection noPort = sshRecord();
    // Resetting sshPort checks that an unset optional in the middle of a list comes back unset
    // rather than defaulted. The password method and localPort 65535, the top of the accepted
    // range, must also survive.
    noPort.sshPort.reset();
    noPort.sshAuthMethod = SSHAuthMethod::password;
    noPort.localPort = 65535;
    std::vector<Connection> list{sshRecord(), flyRecord(), noPort};

    // Compared as a whole vector, so the order and count of records must survive as well as each
    // field of each record.
    std::string text = encodeConnectionList(list);
    EXPECT_EQ(decodeConnectionList(text), list);
    // Index 2 is noPort: its reset port leaves no sshPort key at all, not a key holding null.
    EXPECT_EQ(json::parse(text)[2].count("sshPort"), 0u);
    // An empty array decodes to an empty list, not to an error.
    EXPECT_EQ(decodeConnectionList("[]"), std::vector<Connection>{});
}

TEST(Connection, EqualityCoversEveryField) {
    using Change = void (*)(Connection&);
    // Each lambda moves a single field of sshRecord() away from its value there. Unset optionals
    // get a value, such as flyApp or an idle timeout of 0, and set ones are reset or altered. This
    // covers both unset-versus-set and differing-value inequality.
    const Change changes[] = {
        [](Connection& c) { c.id = "00000000-0000-0000-0000-000000000002"; },
        [](Connection& c) { c.name = "Other"; },
        [](Connection& c) { c.type = ConnectionType::fly; },
        [](Connection& c) { c.dbPath = "/x.db"; },
        [](Connection& c) { c.localPort = 1; },
        [](Connection& c) { c.flyApp = "app"; },
        [](Connection& c) { c.sshHostname.reset(); },
        [](Connection& c) { c.sshPort.reset(); },
        [](Connection& c) { c.sshUsername = ""; },
        [](Connection& c) { c.sshAuthMethod = SSHAuthMethod::password; },
        [](Connection& c) { c.sshKeyDisplayPath.reset(); },
        [](Connection& c) { c.readOnly = false; },
        [](Connection& c) { c.listenAddress = "0.0.0.0"; },
        [](Connection& c) { c.tlsCertificatePath = "/etc/cert.pem"; },
        [](Connection& c) { c.tlsKeyPath = "/etc/key.pem"; },
        [](Connection& c) { c.sshIdentityFile = "/home/me/.ssh/id"; },
        [](Connection& c) { c.sshAgent = true; },
        [](Connection& c) { c.sshRemoteSqlite = "/usr/local/bin/sqlite3"; },
        [](Connection& c) { c.poolSize = 4; },
        [](Connection& c) { c.statementTimeoutSeconds = 30; },
        [](Connection& c) { c.busyTimeoutSeconds = 5; },
        [](Connection& c) { c.idleInTransactionTimeoutSeconds = 0; },
    };
    // The baseline comes first: two fresh records must compare equal, or every EXPECT_NE below
    // would pass for the wrong reason.
    EXPECT_EQ(sshRecord(), sshRecord());
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        Connection changed = sshRecord();
        changes[i](changed);
        // The index in the message tells which lambda failed to make the records differ, that is,
        // which field == leaves out.
        EXPECT_NE(changed, sshRecord()) << "change " << i;
    }
}

TEST(Connection, ListenSettingsRoundTripAndOldRecordsReadAsLoopback) {
    // Saved before the settings existed: loopback, no TLS, and written back the same way.
    Connection old = Connection::fromJSON(minimal());
    EXPECT_EQ(old.listenAddress, std::nullopt);
    EXPECT_EQ(old.tlsCertificatePath, std::nullopt);
    EXPECT_EQ(old.tlsKeyPath, std::nullopt);
    EXPECT_EQ(old.toJSON().count("listenAddress"), 0u);

    Connection open = sshRecord();
    open.listenAddress = "::";
    open.tlsCertificatePath = "/home/me/cert.pem";
    open.tlsKeyPath = "/home/me/key.pem";
    json written = open.toJSON();
    EXPECT_EQ(written["listenAddress"], "::");
    EXPECT_EQ(written["tlsCertificatePath"], "/home/me/cert.pem");
    EXPECT_EQ(written["tlsKeyPath"], "/home/me/key.pem");
    // Reading the written object back must give a record equal to open, which proves the three
    // keys are read as well as written.
    EXPECT_EQ(Connection::fromJSON(written), open);

    json wrongType = minimal();
    wrongType["listenAddress"] = 5;
    // A present key of the wrong type fails the whole record instead of being treated as absent;
    // only null gets that treatment.
    EXPECT_THROW(Connection::fromJSON(wrongType), ConnectionDecodingError);
}

TEST(Connection, KeyFileAndAgentSettingsRoundTripAndAreLeftOutWhenUnused) {
    Connection old = Connection::fromJSON(minimal());
    EXPECT_EQ(old.sshIdentityFile, std::nullopt);
    EXPECT_FALSE(old.sshAgent);
    // Both counts must be zero: an unset identity file and an sshAgent of false add no key to the
    // output.
    EXPECT_EQ(old.toJSON().count("sshIdentityFile") + old.toJSON().count("sshAgent"), 0u);

    Connection headless = sshRecord();
    headless.sshIdentityFile = "/home/me/.ssh/id_ed25519";
    headless.sshAgent = true;
    json written = headless.toJSON();
    EXPECT_EQ(written["sshIdentityFile"], "/home/me/.ssh/id_ed25519");
    EXPECT_EQ(written["sshAgent"], true);
    EXPECT_EQ(Connection::fromJSON(written), headless);

    json wrongType = minimal();
    wrongType["sshAgent"] = "yes";
    // "yes" is refused: sshAgent must be a JSON boolean, and strings are not read as truth values.
    EXPECT_THROW(Connection::fromJSON(wrongType), ConnectionDecodingError);
}

TEST(Connection, RemoteSqlitePathRoundTripsAndOldRecordsLookItUp) {
    Connection old = Connection::fromJSON(minimal());
    EXPECT_EQ(old.sshRemoteSqlite, std::nullopt);
    EXPECT_EQ(old.toJSON().count("sshRemoteSqlite"), 0u);

    Connection named = sshRecord();
    // The path holds spaces and dots; it is stored and compared exactly as given.
    named.sshRemoteSqlite = "/opt/sqlite 3.45/bin/sqlite3";
    json written = named.toJSON();
    EXPECT_EQ(written["sshRemoteSqlite"], "/opt/sqlite 3.45/bin/sqlite3");
    EXPECT_EQ(Connection::fromJSON(written), named);

    json wrongType = minimal();
    wrongType["sshRemoteSqlite"] = 3;
    EXPECT_THROW(Connection::fromJSON(wrongType), ConnectionDecodingError);
}

TEST(Connection, PoolAndTimeoutSettingsRoundTripAndOldRecordsTakeTheDefaults) {
    // Saved before the settings existed: nothing set, the defaults apply, nothing written.
    Connection old = Connection::fromJSON(minimal());
    EXPECT_FALSE(old.poolSize || old.statementTimeoutSeconds || old.busyTimeoutSeconds ||
                 old.idleInTransactionTimeoutSeconds);
    json oldWritten = old.toJSON();
    for (const char* key : {"poolSize", "statementTimeoutSeconds", "busyTimeoutSeconds",
                            "idleInTransactionTimeoutSeconds"})
        EXPECT_EQ(oldWritten.count(key), 0u) << key;
    // clamp takes the stored optional, and an absent one yields the default, so these numbers are
    // the defaults: a pool of 4, a 30-second statement timeout and a 5-second busy wait.
    EXPECT_EQ(poolSizeLimits.clamp(old.poolSize), 4u);
    EXPECT_EQ(statementTimeoutLimits.clamp(old.statementTimeoutSeconds), 30u);
    EXPECT_EQ(busyTimeoutLimits.clamp(old.busyTimeoutSeconds), 5u);
    // Short, so a client stopped inside a transaction soon lets other writers go.
    EXPECT_EQ(idleInTransactionTimeoutLimits.clamp(old.idleInTransactionTimeoutSeconds), 30u);
    // A record that set the old default keeps it: it was the user's value.
    json chosen = minimal();
    chosen["idleInTransactionTimeoutSeconds"] = 300;
    EXPECT_EQ(idleInTransactionTimeoutLimits.clamp(
                  Connection::fromJSON(chosen).idleInTransactionTimeoutSeconds),
              300u);

    // Zero is a value of its own (no idle limit, no busy wait), not the same as absent.
    Connection tuned = sshRecord();
    tuned.poolSize = 2;
    tuned.statementTimeoutSeconds = 120;
    tuned.busyTimeoutSeconds = 0;
    tuned.idleInTransactionTimeoutSeconds = 0;
    json written = tuned.toJSON();
    EXPECT_EQ(written["poolSize"], 2);
    EXPECT_EQ(written["statementTimeoutSeconds"], 120);
    EXPECT_EQ(written["busyTimeoutSeconds"], 0);
    EXPECT_EQ(written["idleInTransactionTimeoutSeconds"], 0);
    EXPECT_EQ(Connection::fromJSON(written), tuned);

    // A value edited by hand out of range is kept as stored and brought into range at use.
    json wild = minimal();
    wild["poolSize"] = 500;
    wild["statementTimeoutSeconds"] = 0;
    Connection read = Connection::fromJSON(wild);
    // Stored as read: 500 stays 500 in the record, and only clamp changes it.
    EXPECT_EQ(read.poolSize, 500u);
    // At use, clamp brings 500 down to 16 and a statement timeout of 0 up to 1. So 0 does not
    // switch the statement timeout off, unlike the meaning zero has for the idle and busy timeouts
    // above.
    EXPECT_EQ(poolSizeLimits.clamp(read.poolSize), 16u);
    EXPECT_EQ(statementTimeoutLimits.clamp(read.statementTimeoutSeconds), 1u);

    // Each value must be refused: a string of digits, a negative, a fraction, a boolean, and
    // 5000000000, which is whole and positive yet still fails. The dump in the message names
    // whichever one was accepted.
    for (json bad : {json("4"), json(-1), json(2.5), json(true), json(5000000000)}) {
        json object = minimal();
        object["poolSize"] = bad;
        EXPECT_THROW(Connection::fromJSON(object), ConnectionDecodingError) << bad.dump();
    }
}

TEST(Connection, ReadsDefaultsAndIgnoresUnknownKeys) {
    // Each case states the type and readOnly that fromJSON must give. All cases share the checks
    // below that localPort is 5432 and that no SSH or fly optional is set.
    struct Case {
        const char* what;
        json object;
        ConnectionType type;
        bool readOnly;
    } cases[] = {
        {"neither type nor readOnly", minimal(), ConnectionType::fly, false},
        {"readOnly only",
         [] {
             auto o = minimal();
             o["readOnly"] = true;
             return o;
         }(),
         ConnectionType::fly, true},
        {"type only",
         [] {
             auto o = minimal();
             o["type"] = "ssh";
             return o;
         }(),
         ConnectionType::ssh, false},
        {"nulls read as absent",
         [] {
             auto o = minimal();
             o["type"] = nullptr;
             o["readOnly"] = nullptr;
             o["sshPort"] = nullptr;
             return o;
         }(),
         ConnectionType::fly, false},
        {"unknown keys",
         [] {
             auto o = minimal();
             o["colour"] = "red";
             o["password"] = 7;
             o["readOnly"] = true;
             return o;
         }(),
         ConnectionType::fly, true},
    };
    // An absent or null type reads as fly, and an absent or null readOnly as false. A null sshPort
    // reads as unset. Unknown keys, "password" among them, are dropped without error.
    for (const auto& c : cases) {
        Connection read = Connection::fromJSON(c.object);
        EXPECT_EQ(read.type, c.type) << c.what;
        EXPECT_EQ(read.readOnly, c.readOnly) << c.what;
        EXPECT_EQ(read.localPort, 5432) << c.what;
        EXPECT_FALSE(read.sshPort || read.flyApp || read.sshHostname || read.sshUsername ||
                     read.sshAuthMethod || read.sshKeyDisplayPath)
            << c.what;
    }
}

TEST(Connection, AcceptsAnyUUIDSpellingAndStoresItUpperCase) {
    json object = minimal();
    // The lowercase spelling is accepted and stored in upper case, so the id read back equals kId.
    object["id"] = "6f1c2a30-0b7d-4e59-9a51-3c2d8e4f7a10";
    EXPECT_EQ(Connection::fromJSON(object).id, kId);
    object["localPort"] = 5432.0; // the same JSON number as 5432
    EXPECT_EQ(Connection::fromJSON(object).localPort, 5432);
}

TEST(Connection, EachFailureRuleNamesTheFirstBadKey) {
    auto with = [](const char* key, json value) {
        json o = minimal();
        o[key] = std::move(value);
        return o;
    };
    auto without = [](const char* key) {
        json o = minimal();
        o.erase(key);
        return o;
    };
    // Each case expects fromJSON to throw with exactly this reason. A null required key counts as
    // missing. The braced UUID form is rejected, and the type is matched case-sensitively, so
    // "SSH" is refused.
    struct Case {
        json object;
        std::string reason;
    } cases[] = {
        {without("id"), R"("id" is missing)"},
        {without("name"), R"("name" is missing)"},
        {without("dbPath"), R"("dbPath" is missing)"},
        {without("localPort"), R"("localPort" is missing)"},
        {with("name", nullptr), R"("name" is missing)"},
        {with("id", 42), R"("id" is not a string)"},
        {with("id", "not-a-uuid"), R"("id" is not a UUID)"},
        {with("id", "{6F1C2A30-0B7D-4E59-9A51-3C2D8E4F7A10}"), R"("id" is not a UUID)"},
        {with("name", json::array()), R"("name" is not a string)"},
        {with("dbPath", false), R"("dbPath" is not a string)"},
        {with("localPort", 65536), R"("localPort" is not a whole number from 0 to 65535)"},
        {with("localPort", -1), R"("localPort" is not a whole number from 0 to 65535)"},
        {with("localPort", 5432.5), R"("localPort" is not a whole number from 0 to 65535)"},
        {with("localPort", "5432"), R"("localPort" is not a whole number from 0 to 65535)"},
        {with("type", "postgres"), R"("type" has the unknown value "postgres")"},
        {with("type", "SSH"), R"("type" has the unknown value "SSH")"},
        {with("type", 1), R"("type" is not a string)"},
        {with("flyApp", 3), R"("flyApp" is not a string)"},
        {with("sshHostname", json::object()), R"("sshHostname" is not a string)"},
        {with("sshPort", 70000), R"("sshPort" is not a whole number from 0 to 65535)"},
        {with("sshUsername", true), R"("sshUsername" is not a string)"},
        {with("sshAuthMethod", "publickey"),
         R"("sshAuthMethod" has the unknown value "publickey")"},
        {with("sshKeyDisplayPath", 1.5), R"("sshKeyDisplayPath" is not a string)"},
        {with("readOnly", "true"), R"("readOnly" is not a boolean)"},
        {with("readOnly", 1), R"("readOnly" is not a boolean)"},
        // Keys are checked in a fixed order: "id" before "type", "localPort" before "type".
        {[] {
             json o = minimal();
             o.erase("id");
             o["type"] = "x";
             return o;
         }(),
         R"("id" is missing)"},
        {[] {
             json o = minimal();
             o["localPort"] = -5;
             o["type"] = "x";
             return o;
         }(),
         R"("localPort" is not a whole number from 0 to 65535)"},
        {json::array(), "a record is not a JSON object"},
    };
    // ADD_FAILURE flags a case that fromJSON accepted. The catch matches only
    // ConnectionDecodingError, so an exception of any other type also fails the test.
    for (const auto& c : cases) {
        try {
            Connection::fromJSON(c.object);
            ADD_FAILURE() << "accepted " << c.object.dump();
        } catch (const ConnectionDecodingError& e) {
            EXPECT_EQ(e.reason(), c.reason) << c.object.dump();
            // what() must be the reason behind the fixed prefix "Invalid connection data: ".
            EXPECT_EQ(std::string(e.what()), "Invalid connection data: " + c.reason);
        }
    }
}

TEST(Connection, OneBadRecordFailsTheWholeList) {
    json good = minimal();
    json bad = minimal();
    // The bad record sits at index 1 and the message says record 2, so records are counted from
    // one. The whole list fails rather than returning the two good records.
    bad["type"] = "ftp";
    struct Case {
        std::string text, what;
    } cases[] = {
        {json::array({good, bad, good}).dump(), R"(record 2: "type" has the unknown value "ftp")"},
        {json::object({{"a", good}}).dump(), "the list is not a JSON array"},
        {"[{\"id\":", "the list is not valid JSON"},
        {"", "the list is not valid JSON"},
    };
    // An object holding a valid record, truncated JSON and empty text each fail with a list-level
    // reason that carries no record number.
    for (const auto& c : cases) {
        try {
            decodeConnectionList(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ConnectionDecodingError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid connection data: " + c.what);
        }
    }
}

TEST(Connection, InvalidUTF8IsRepairedSoTheListStillSaves) {
    Connection c = flyRecord();
    // The name holds a byte that is not valid UTF-8. Encoding must still produce text that
    // decodeConnectionList reads, with that byte replaced by the three-byte sequence expected
    // below and the rest of the record intact.
    c.name = "bad \xFF name";
    auto back = decodeConnectionList(encodeConnectionList({c}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, "bad \xEF\xBF\xBD name");
    EXPECT_EQ(back[0].dbPath, c.dbPath);
}
