// pg_dump of a database served by `quillhaven-cli serve`, in the plain and the custom format,
// restored into a throwaway PostgreSQL 15 with psql and pg_restore: no errors, every table's
// rows as served, and the keys, indexes, foreign keys and column types the catalog describes.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

// Folder of the server programs initdb and pg_ctl; psql, pg_dump and pg_restore are taken from
// PATH.
const std::string pgbin = "/usr/lib/postgresql/15/bin";

// A PostgreSQL 15 cluster of its own in a temporary folder (as root it runs as the postgres
// user), stopped by its postmaster's process id.
class Postgres15 {
public:
    // The port is chosen before the server starts and handed to it with -p. A failed step stores
    // its output in failure_ and returns with pid_ still 0, so the destructor stops nothing;
    // callers check failure() before using the server.
    Postgres15() : port_(freePort()) {
        const std::string data = dir_ / "pg";
        // PostgreSQL refuses to run initdb or the server as root, so as root each server command
        // runs through runuser as the postgres user.
        const bool root = ::geteuid() == 0;
        const std::string as = root ? "runuser -u postgres -- " : "";
        std::filesystem::create_directory(data);
        // The temporary folder is opened to group and others for reading and traversal, so the
        // postgres user can reach the data folder inside it.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
        if (root) run("chown postgres '" + data + "'");
        // tester becomes the superuser and trust lets every local connection in without a
        // password; the C.UTF-8 locale and UTF8 encoding fix sorting and encoding.
        auto init = run(as + pgbin + "/initdb -D '" + data +
                        "' -U tester --auth=trust --locale=C.UTF-8 --encoding=UTF8 2>&1");
        if (init.exitCode != 0) {
            failure_ = init.output;
            return;
        }
        auto start = run(as + pgbin + "/pg_ctl -D '" + data + "' -l '" + data +
                         "/log' -w start -o '-p " + std::to_string(port_) + " -k " + data +
                         " -c listen_addresses=127.0.0.1 -c timezone=UTC -c lc_messages=C' 2>&1");
        if (start.exitCode != 0) {
            failure_ = start.output;
            return;
        }
        // The first line of postmaster.pid holds the postmaster's process id; if the file cannot
        // be read, pid_ stays 0.
        std::ifstream pidFile(data + "/postmaster.pid");
        pidFile >> pid_;
    }
    // Polls kill(pid, 0), which fails once the process is gone, up to 100 times at 100 ms, so at
    // most about 10 seconds. The wait matters because dir_, holding the data folder, is destroyed
    // right after this body.
    ~Postgres15() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT); // fast shutdown
        for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    unsigned short port() const { return port_; }
    const std::string& failure() const { return failure_; }
    // -At prints rows unaligned with no header or footer, one per line, columns split by '|'.
    // stderr is merged and the exit status ignored, so a failed query returns its error text,
    // which then fails the comparison.
    std::string psql(const std::string& database, const std::string& arguments) const {
        return run("timeout 120 psql -X -q -At -F '|' -h 127.0.0.1 -p " + std::to_string(port_) +
                   " -U tester -d " + database + " " + arguments + " 2>&1")
            .output;
    }

private:
    // Declared before port_, so it is built first and destroyed last, after the destructor has
    // waited for the server.
    TempDir dir_;
    unsigned short port_;
    pid_t pid_ = 0;
    std::string failure_;
};

// The rows carry what a dump must keep intact: a tab, a newline and a backslash in one name, a
// comma and doubled quotes in another, NULLs in several columns, an empty blob and a non-ASCII
// note. Inside the shell's double quotes a backslash before a space stays as typed.
const std::string schema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price NUMERIC, qty INTEGER, "
    "active BOOLEAN, data BLOB);"
    "CREATE UNIQUE INDEX items_name ON items(name);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id), "
    "note TEXT, placed DATE);"
    "CREATE INDEX orders_item ON orders(item_id);"
    "CREATE TABLE tags(code TEXT PRIMARY KEY, label VARCHAR(20));"
    "INSERT INTO items VALUES (1, 'plain', 1.5, 2, 1, X'0001ff'),"
    "(2, 'tab' || char(9) || 'and' || char(10) || 'newline \\ back', NULL, NULL, 0, NULL),"
    "(3, 'comma, ''quoted''', 10, 0, NULL, X'');"
    "INSERT INTO orders VALUES (1, 1, 'first', '2024-02-29'), (2, 1, NULL, NULL), (3, 3, 'é', "
    "'2025-01-01');"
    "INSERT INTO tags VALUES ('a', 'Alpha'), ('b', NULL);";

// The tables whose rows are compared between the served database and each restore.
const char* tables[] = {"items", "orders", "tags"};

} // namespace

TEST(PgDump, ADumpOfAServedDatabaseRestoresIntoPostgres15InBothFormats) {
    TempDir dir;
    const std::string db = dir / "served.db";
    // sqlite3 creates served.db and runs the whole schema; the schema must stay free of double
    // quotes, which would end the shell argument.
    auto made = run("sqlite3 '" + db + "' \"" + schema + "\"");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--port", std::to_string(port), db});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    Postgres15 pg;
    // An empty failure() means both initdb and pg_ctl succeeded.
    ASSERT_EQ(pg.failure(), "");

    // Shared connection options: served names its database, target gets one -d per command.
    const std::string served = "-h 127.0.0.1 -p " + std::to_string(port) + " -U tester -d main";
    const std::string target = "-h 127.0.0.1 -p " + std::to_string(pg.port()) + " -U tester";
    // One dump in plain SQL for psql, one in the custom archive format (-Fc), which only
    // pg_restore reads.
    auto plain = run("timeout 120 pg_dump " + served + " -f '" + (dir / "dump.sql") + "' 2>&1");
    ASSERT_EQ(plain.exitCode, 0) << plain.output << serve.output();
    auto custom =
        run("timeout 120 pg_dump -Fc " + served + " -f '" + (dir / "dump.custom") + "' 2>&1");
    ASSERT_EQ(custom.exitCode, 0) << custom.output << serve.output();

    // With -q psql prints no command tags, so any output from creating the two target databases is
    // an error.
    ASSERT_EQ(pg.psql("postgres", "-c 'CREATE DATABASE plain' -c 'CREATE DATABASE custom'"), "");
    // ON_ERROR_STOP makes psql stop at the first failing statement of the dump and exit non-zero.
    auto restoredPlain = run("timeout 120 psql -X -q -v ON_ERROR_STOP=1 " + target +
                             " -d plain -f '" + (dir / "dump.sql") + "' 2>&1");
    EXPECT_EQ(restoredPlain.exitCode, 0) << restoredPlain.output;
    // psql prints the dump's own set_config query; nothing else is said.
    EXPECT_EQ(restoredPlain.output.find("ERROR"), std::string::npos) << restoredPlain.output;
    EXPECT_EQ(restoredPlain.output.find("WARNING"), std::string::npos) << restoredPlain.output;
    auto restoredCustom = run("timeout 120 pg_restore --exit-on-error " + target + " -d custom '" +
                              (dir / "dump.custom") + "' 2>&1");
    EXPECT_EQ(restoredCustom.exitCode, 0) << restoredCustom.output;
    // --exit-on-error stops at the first failed item, and a restore with no problem prints
    // nothing.
    EXPECT_EQ(restoredCustom.output, "");

    // What PostgreSQL holds after either restore: the types, keys, indexes and foreign keys.
    const std::string columns =
        "items|id|integer\nitems|name|text\nitems|price|numeric\nitems|qty|integer\n"
        "items|active|boolean\nitems|data|bytea\norders|id|integer\norders|item_id|integer\n"
        "orders|note|text\norders|placed|date\ntags|code|text\ntags|label|character varying\n";
    // PostgreSQL makes primary key columns NOT NULL even where the SQLite schema does not say so,
    // hence items.id, orders.id and tags.code.
    const std::string notNull = "items|id\nitems|name\norders|id\norders|item_id\ntags|code\n";
    // Primary key indexes are filtered out below by name, leaving the two made with CREATE INDEX;
    // items_name stays an index and so is absent from the constraints.
    const std::string indexes =
        "items|CREATE UNIQUE INDEX items_name ON public.items USING btree (name)\n"
        "orders|CREATE INDEX orders_item ON public.orders USING btree (item_id)\n";
    // Within one table the rows sort by definition text, so orders' FOREIGN KEY precedes its
    // PRIMARY KEY.
    const std::string constraints = "items|PRIMARY KEY (id)\n"
                                    "orders|FOREIGN KEY (item_id) REFERENCES items(id)\n"
                                    "orders|PRIMARY KEY (id)\n"
                                    "tags|PRIMARY KEY (code)\n";
    for (const char* database : {"plain", "custom"}) {
        SCOPED_TRACE(database);
        EXPECT_EQ(pg.psql(database,
                          "-c \"SELECT table_name, column_name, data_type FROM "
                          "information_schema.columns WHERE table_schema = 'public' ORDER BY "
                          "table_name, ordinal_position\""),
                  columns);
        EXPECT_EQ(pg.psql(database, "-c \"SELECT table_name, column_name FROM "
                                    "information_schema.columns WHERE table_schema = 'public' "
                                    "AND is_nullable = 'NO' ORDER BY 1, ordinal_position\""),
                  notNull);
        EXPECT_EQ(pg.psql(database, "-c \"SELECT tablename, indexdef FROM pg_indexes WHERE "
                                    "schemaname = 'public' AND indexname NOT LIKE '%pkey' "
                                    "ORDER BY 1, 2\""),
                  indexes);
        EXPECT_EQ(pg.psql(database,
                          "-c \"SELECT conrelid::regclass, pg_get_constraintdef(oid) FROM "
                          "pg_constraint WHERE connamespace = 'public'::regnamespace ORDER BY "
                          "1, 2\""),
                  constraints);
        for (const char* table : tables) {
            SCOPED_TRACE(table);
            // Both sides run the same SELECT with the same psql flags, so every value, bytea and
            // numeric included, is compared in its printed text form; ORDER BY 1 sorts by id or
            // code.
            const std::string select = std::string("-c 'SELECT * FROM ") + table + " ORDER BY 1'";
            EXPECT_EQ(
                pg.psql(database, select),
                run("timeout 60 psql -X -q -At -F '|' " + served + " " + select + " 2>&1").output);
        }
    }
}
