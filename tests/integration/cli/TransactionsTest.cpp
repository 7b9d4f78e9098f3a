// End to end: transactions of real clients through `quillhaven-cli serve` are real SQLite
// transactions, each on the shell its session holds, locally and through the Fly.io stand-in.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace testsupport;

namespace {

std::string sqlite(const std::string& db, const std::string& sql) {
    return run("sqlite3 '" + db + "' \"" + sql + "\"").output;
}

// Runs a Python script (Debian's interpreter, with psycopg and sqlite3) bounded in time.
CommandResult python(const std::string& path, const std::string& script) {
    std::ofstream(path) << script;
    return run("timeout 60 /usr/bin/python3 " + path);
}

struct Target {
    const char* name;
    bool fly;
};

class Transactions : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        auto r = run("sqlite3 '" + db +
                     "' \"CREATE TABLE notes (body TEXT); "
                     "INSERT INTO notes VALUES ('kept');\"");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"serve", "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        if (GetParam().fly) {
            args.push_back("fly://demo-app" + db);
            env.push_back("QUILLHAVEN_FLY_PATH=" QUILLHAVEN_FIXTURES);
        } else {
            args.push_back(db);
        }
        auto p = std::make_unique<ServeProcess>(args, env);
        EXPECT_TRUE(p->waitForOutput("Connect with:")) << p->output();
        return p;
    }

    std::string connect() const { return psycopgConnect(port); }

    TempDir dir;
    std::string db = dir / "notes.db";
    unsigned short port = freePort();
};

TEST_P(Transactions, RollbackUndoesAndCommitKeeps) {
    auto serve = start();
    auto r =
        python(dir / "client.py", "import psycopg\n"
                                  "c = " +
                                      connect() +
                                      "\n"
                                      "c.execute(\"INSERT INTO notes VALUES ('rolled back')\")\n"
                                      "print(c.info.transaction_status.name)\n"
                                      "c.rollback()\n"
                                      "try:\n"
                                      "    with c.transaction():\n"
                                      "        c.execute(\"INSERT INTO notes VALUES ('failed')\")\n"
                                      "        c.execute('SELECT * FROM nosuch')\n"
                                      "except psycopg.errors.UndefinedTable:\n"
                                      "    print('failed block')\n"
                                      "c.execute(\"INSERT INTO notes VALUES ('committed')\")\n"
                                      "c.commit()\n"
                                      "print(c.info.transaction_status.name)\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "INTRANS\nfailed block\nIDLE\n");
    EXPECT_EQ(sqlite(db, "SELECT body FROM notes ORDER BY rowid"), "kept\ncommitted\n");
}

// Uncommitted rows are the session's own; a session that leaves inside its transaction
// (Terminate, or the text "SAVEPOINT a; INSERT ..." that opens one) takes its writes with it
// and leaves no lock behind for the next writer, inside the server or outside it.
TEST_P(Transactions, UncommittedRowsStayPrivateAndDieWithTheirSession) {
    auto serve = start();
    auto r = python(dir / "client.py",
                    "import psycopg\n"
                    "a = " +
                        connect() +
                        "\n"
                        "b = " +
                        connect() +
                        "\n"
                        "b.autocommit = True\n"
                        "a.execute(\"INSERT INTO notes VALUES ('a private')\")\n"
                        "print(a.execute('SELECT count(*) FROM notes').fetchone()[0],\n"
                        "      b.execute('SELECT count(*) FROM notes').fetchone()[0])\n"
                        "a.close()\n"
                        "b.execute(\"INSERT INTO notes VALUES ('b')\")\n"
                        "print(b.execute('SELECT count(*) FROM notes').fetchone()[0])\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "2 1\n2\n");

    EXPECT_EQ(psql(port, "SAVEPOINT a; INSERT INTO notes VALUES ('left open')").exitCode, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(psql(port, "INSERT INTO notes VALUES ('after')").output, "INSERT 0 1\n");
    auto outside = run("sqlite3 '" + db + "' \"INSERT INTO notes VALUES ('outside')\"");
    EXPECT_EQ(outside.exitCode, 0) << outside.output;
    EXPECT_EQ(sqlite(db, "SELECT group_concat(body) FROM notes"),
              "kept,b,after,after,after,outside\n");
}

// After an error inside a transaction only its end is heard, and COMMIT rolls back, as in
// PostgreSQL; savepoints work as SQLite runs them.
TEST_P(Transactions, AFailedTransactionOnlyEnds) {
    auto serve = start();
    std::string script = dir / "script.sql";
    std::ofstream(script) << "BEGIN;\n"
                             "INSERT INTO notes VALUES ('lost');\n"
                             "SELECT * FROM nosuch;\n"
                             "INSERT INTO notes VALUES ('ignored');\n"
                             "COMMIT;\n"
                             "BEGIN;\n"
                             "INSERT INTO notes VALUES ('outer');\n"
                             "SAVEPOINT s;\n"
                             "INSERT INTO notes VALUES ('inner');\n"
                             "ROLLBACK TO SAVEPOINT s;\n"
                             "COMMIT;\n";
    auto r = run("timeout 30 psql -X -q -h 127.0.0.1 -p " + std::to_string(port) +
                 " -U any -d any -f " + script + " 2>&1");
    EXPECT_NE(r.output.find("ERROR:  current transaction is aborted, commands ignored until end "
                            "of transaction block"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(sqlite(db, "SELECT group_concat(body) FROM notes"), "kept,outer\n");
    auto tags = run("timeout 30 psql -X -h 127.0.0.1 -p " + std::to_string(port) +
                    " -U any -d any -c 'BEGIN' -c 'SELECT * FROM nosuch' -c 'COMMIT' 2>&1");
    EXPECT_NE(tags.output.find("ROLLBACK"), std::string::npos) << tags.output;
}

// Another process holds the write lock: a statement waits it out within the busy timeout
// and fails with PostgreSQL's lock_not_available when it lasts longer.
TEST_P(Transactions, AStatementWaitsForAnotherWritersLock) {
    auto serve = start({"--busy-timeout", "2"});
    struct Case {
        double holdSeconds;
        const char* expected;
    };
    for (Case c : {Case{0.5, "ok"}, Case{4, "55P03"}}) {
        auto r =
            python(dir / "lock.py", "import psycopg, sqlite3, threading, time\n"
                                    "holder = sqlite3.connect('" +
                                        db +
                                        "', isolation_level=None, "
                                        "check_same_thread=False)\n"
                                        "holder.execute('BEGIN IMMEDIATE')\n"
                                        "threading.Timer(" +
                                        std::to_string(c.holdSeconds) +
                                        ", holder.execute, ['COMMIT']).start()\n"
                                        "c = " +
                                        connect() +
                                        "\n"
                                        "c.autocommit = True\n"
                                        "try:\n"
                                        "    c.execute(\"INSERT INTO notes VALUES ('waited')\")\n"
                                        "    print('ok')\n"
                                        "except psycopg.Error as e:\n"
                                        "    print(e.sqlstate)\n");
        EXPECT_EQ(r.output, std::string(c.expected) + "\n") << c.holdSeconds;
    }
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM notes WHERE body = 'waited'"), "1\n");
}

// In rollback-journal mode (SQLite's default) a writer that holds the file exclusively keeps
// readers out. A reader is answered once the lock goes, or told 55P03 after one busy timeout:
// no read of its own before the statement waits for the lock as well.
TEST_P(Transactions, AReaderIsAnsweredOrToldWithinOneBusyTimeout) {
    auto serve = start({"--busy-timeout", "2"});
    struct Case {
        double holdSeconds;
        bool inTransaction;
        const char* expected;
    };
    for (Case c : {Case{0.5, false, "ok 1"}, Case{6, false, "55P03"}, Case{6, true, "55P03"}}) {
        auto r = python(dir / "reader.py",
                        "import psycopg, sqlite3, threading, time\n"
                        "c = " +
                            connect() +
                            "\n"
                            "c.autocommit = True\n"
                            "c.execute('SELECT body FROM notes').fetchall()\n"
                            "holder = sqlite3.connect('" +
                            db +
                            "', isolation_level=None, check_same_thread=False)\n"
                            "holder.execute('BEGIN EXCLUSIVE')\n"
                            "threading.Timer(" +
                            std::to_string(c.holdSeconds) +
                            ", holder.execute, ['COMMIT']).start()\n"
                            "c.autocommit = " +
                            (c.inTransaction ? "False" : "True") +
                            "\n"
                            "start = time.time()\n"
                            "try:\n"
                            "    rows = c.execute('SELECT body FROM notes').fetchall()\n"
                            "    print('ok', len(rows))\n"
                            "except psycopg.Error as e:\n"
                            "    print(e.sqlstate)\n"
                            "print(round(time.time() - start, 1))\n");
        std::istringstream lines(r.output);
        std::string outcome, seconds;
        std::getline(lines, outcome);
        std::getline(lines, seconds);
        EXPECT_EQ(outcome, c.expected) << c.holdSeconds << " " << r.output << serve->output();
        // The lock's length, or the busy timeout, and not a multiple of it.
        ASSERT_FALSE(seconds.empty()) << r.output;
        EXPECT_LT(std::stod(seconds), std::min(c.holdSeconds, 2.0) + 1.2)
            << c.holdSeconds << " " << r.output;
    }
}

// With a single shell, held by the transaction, every look-up made for its statements (the
// schema version, the types of parameters and results, the schema after it changed) runs on
// that shell: one waiting for another shell would wait for the transaction itself.
TEST_P(Transactions, ATransactionsLookUpsRunOnItsOwnShell) {
    auto serve = start({"--shells", "1"});
    auto r = python(dir / "own.py",
                    "import psycopg, time\n"
                    "c = " +
                        connect() +
                        "\n"
                        "start = time.time()\n"
                        "c.execute('INSERT INTO notes VALUES (%s)', ['in transaction'])\n"
                        "c.execute('CREATE TABLE tags (note TEXT, tag TEXT)')\n"
                        "c.execute('INSERT INTO tags VALUES (%s, %s)', ['in transaction', 'x'])\n"
                        "row = c.execute('SELECT n.body, t.tag FROM notes n JOIN tags t ON "
                        "t.note = n.body WHERE t.tag = %s', ['x']).fetchone()\n"
                        "c.commit()\n"
                        "print(row, time.time() - start < 5)\n");
    EXPECT_EQ(r.output, "('in transaction', 'x') True\n") << serve->output();
}

// A session that sits in its transaction past the limit is ended and its writes undone.
TEST_P(Transactions, AnIdleTransactionIsEnded) {
    auto serve = start({"--idle-in-transaction-timeout", "1"});
    auto r = python(dir / "idle.py", "import psycopg, time\n"
                                     "c = " +
                                         connect() +
                                         "\n"
                                         "c.execute(\"INSERT INTO notes VALUES ('forgotten')\")\n"
                                         "time.sleep(2.5)\n"
                                         "try:\n"
                                         "    c.execute('SELECT 1')\n"
                                         "except psycopg.Error:\n"
                                         "    print('ended')\n");
    // The client reads either the FATAL 25P03 or the closed socket, as libpq's race goes.
    EXPECT_EQ(r.output, "ended\n");
    EXPECT_TRUE(serve->waitForOutput("Session idle in transaction for 1000ms, ending it"))
        << serve->output();
    EXPECT_EQ(sqlite(db, "SELECT group_concat(body) FROM notes"), "kept\n");
    EXPECT_EQ(psql(port, "INSERT INTO notes VALUES ('next')").output, "INSERT 0 1\n");
}

TEST_P(Transactions, AReadOnlyServerRunsTransactionsButNoWrites) {
    auto serve = start({"--read-only"});
    auto r = psql(port, "BEGIN; SELECT count(*) FROM notes; COMMIT");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "BEGIN\n1\nCOMMIT\n");
}

// SQLite has no read-only transactions; PostgreSQL's are kept by the session: reads work,
// a write fails the transaction with 25006, and the mode ends with the transaction.
TEST_P(Transactions, AReadOnlyTransactionRefusesWrites) {
    auto serve = start();
    auto r = python(dir / "readonly.py",
                    "import psycopg\n"
                    "c = " +
                        connect() +
                        "\n"
                        "c.autocommit = True\n"
                        "for begin in ('BEGIN READ ONLY', 'START TRANSACTION READ ONLY'):\n"
                        "    c.execute(begin)\n"
                        "    print(c.execute('SELECT count(*) FROM notes').fetchone()[0])\n"
                        "    try:\n"
                        "        c.execute(\"INSERT INTO notes VALUES ('refused')\")\n"
                        "    except psycopg.Error as e:\n"
                        "        print(e.sqlstate, e)\n"
                        "    print(c.info.transaction_status.name)\n"
                        "    c.execute('ROLLBACK')\n"
                        "c.execute(\"INSERT INTO notes VALUES ('after')\")\n"
                        "print(c.info.transaction_status.name)\n");
    const std::string refused =
        "1\n25006 cannot execute INSERT in a read-only transaction\nINERROR\n";
    EXPECT_EQ(r.output, refused + refused + "IDLE\n");
    EXPECT_EQ(sqlite(db, "SELECT group_concat(body) FROM notes"), "kept,after\n");
}

// A CancelRequest with the session's key stops its endless statement with 57014; the session
// and every other client go on.
TEST_P(Transactions, CancelStopsTheRunningStatement) {
    auto serve = start();
    auto r = python(dir / "cancel.py", cancelEndlessStatementScript(port));
    EXPECT_EQ(r.output, "57014 canceling statement due to user request\n2\n");

    // psql sends the request when it is interrupted.
    auto interrupted = run("timeout 30 psql -X -h 127.0.0.1 -p " + std::to_string(port) +
                           " -U any -d any -c '" + endlessStatement +
                           "' 2>&1 & pid=$!; sleep 1; "
                           "kill -INT $pid; wait $pid");
    EXPECT_NE(interrupted.output.find("ERROR:  canceling statement due to user request"),
              std::string::npos)
        << interrupted.output;
    EXPECT_EQ(psql(port, "SELECT count(*) FROM notes").output, "1\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, Transactions,
                         testing::Values(Target{"local", false}, Target{"fly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
