// COPY through real clients against `quillhaven-cli serve`, on a local file and over the test
// sshd: psql's \copy both ways in text and CSV (the files compared with what PostgreSQL 15
// writes for the same rows), bad rows answered with their SQLSTATE and line and leaving the
// table unchanged, psycopg's cursor.copy (CopyFail included) and pgjdbc's CopyManager.

#include "SSHServer.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

using namespace testsupport;

// The test sshd is the program's one SSHEnvironment, registered by RealDriversTest.cpp.

namespace {

const std::string clientsDir = QUILLHAVEN_CLIENTS_DIR;

// The rows every client starts from; PostgreSQL 15 holds the same ones as
// items(id int primary key, name text not null, price numeric, qty int, active boolean,
// data bytea).
const std::string setup =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price NUMERIC, qty INTEGER, "
    "active BOOLEAN, data BLOB);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id));"
    "INSERT INTO items VALUES (1, 'plain', 1.5, 2, 1, X'0001ff'),"
    "(2, 'tab' || char(9) || 'and' || char(10) || 'newline \\ back', NULL, NULL, 0, NULL),"
    "(3, 'comma, \"quoted\"', 10, 0, NULL, X'');";

// Reads the whole file in binary mode, so tabs, CR LF pairs and backslashes are compared byte for
// byte; a file that was never written yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary mode keeps the CSV case's CR LF line ends exactly as given.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Runs psql's script (verbose errors) and gives everything it printed.
std::string psql(unsigned short port, const std::string& script, const TempDir& dir) {
    // Every call overwrites the same script.sql in dir. Verbose errors make psql print the
    // SQLSTATE and the SCHEMA, TABLE, COLUMN and CONSTRAINT NAME lines the cases look for. With -q
    // a successful \copy prints nothing, and 2>&1 folds errors into the returned text.
    std::string file = dir / "script.sql";
    writeFile(file, "\\set VERBOSITY verbose\n" + script + "\n");
    return run("timeout 60 psql -X -q -h 127.0.0.1 -p " + std::to_string(port) +
               " -U tester -d main -f '" + file + "' 2>&1")
        .output;
}

// Unaligned, tuples-only output with '|' between fields, so a NULL or empty value is an empty
// field: row 5 of the CSV case reads "5|||||". The SQL sits inside shell double quotes and must
// not contain one.
std::string query(unsigned short port, const std::string& sql) {
    return run("timeout 60 psql -X -At -F '|' -h 127.0.0.1 -p " + std::to_string(port) +
               " -U tester -d main -c \"" + sql + "\" 2>&1")
        .output;
}

// Ordering by id makes the printed rows stable, so a snapshot can be compared by plain string
// equality.
const std::string allRows = "SELECT id, name, price, qty, active, data FROM items ORDER BY id";

// Each case names the target as 'F', which the loop swaps for the temporary path before psql runs
// it.
void copyOutWithPsql(unsigned short port) {
    TempDir dir;
    const std::string out = dir / "out";
    struct Case {
        const char* copy; // F is the file
        std::string written;
    };
    // What PostgreSQL 15's \copy wrote for the same rows.
    const Case cases[] = {
        {"\\copy items TO 'F'", "1\tplain\t1.5\t2\tt\t\\\\x0001ff\n"
                                "2\ttab\\tand\\nnewline \\\\ back\t\\N\t\\N\tf\t\\N\n"
                                "3\tcomma, \"quoted\"\t10\t0\t\\N\t\\\\x\n"},
        {"\\copy items TO 'F' CSV HEADER",
         "id,name,price,qty,active,data\n1,plain,1.5,2,t,\\x0001ff\n"
         "2,\"tab\tand\nnewline \\ back\",,,f,\n3,\"comma, \"\"quoted\"\"\",10,0,,\\x\n"},
        {"\\copy (SELECT id, name FROM items WHERE id > 1 ORDER BY id) TO 'F' WITH (FORMAT csv, "
         "FORCE_QUOTE *)",
         "\"2\",\"tab\tand\nnewline \\ back\"\n\"3\",\"comma, \"\"quoted\"\"\"\n"},
        {"\\copy items (id, name, price) TO 'F' WITH (FORMAT csv, DELIMITER ';', NULL 'NULL', "
         "QUOTE '''', ESCAPE '\\')",
         "1;plain;1.5\n2;'tab\tand\nnewline \\\\ back';NULL\n3;comma, \"quoted\";10\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy);
        // Removing the file first keeps a case that writes nothing from passing on the previous
        // case's content.
        std::remove(out.c_str());
        std::string printed =
            psql(port, std::regex_replace(c.copy, std::regex("'F'"), "'" + out + "'"), dir);
        // Empty output means psql reported neither an error nor a notice.
        EXPECT_EQ(printed, "") << printed;
        EXPECT_EQ(readFile(out), c.written);
    }
}

void copyInWithPsql(unsigned short port) {
    TempDir dir;
    const std::string in = dir / "in";
    // Every case must leave the table as this snapshot plus its `added` rows, and a failed COPY
    // must add none.
    const std::string before = query(port, allRows);
    // A duplicate key in the third batch of rows, after two batches were written.
    std::string many;
    for (int id = 4; id < 2504; ++id) many += std::to_string(id) + "\trow\n";
    many += "1\tduplicate\n";
    struct Case {
        const char* name;
        std::string content;
        const char* copy;
        std::vector<std::string> printed; // lines psql prints, in order
        std::string added;                // rows 4 and on afterwards
    };
    const Case cases[] = {
        {"text",
         "4\tfour\\there\t2.25\t\\N\tt\t\\\\x00ff\n5\tfive \\\\ \\n\t\\N\t7\tfalse\t\\N\n",
         "\\copy items FROM 'F'",
         {},
         "4|four\there|2.25||t|\\x00ff\n5|five \\ \n||7|f|\n"},
        {"csv with a header and a quoted line break",
         "id,name,qty\r\n4,\"multi\r\nline, \"\"quoted\"\"\",3\r\n5,\"\",\r\n",
         "\\copy items (id, name, qty) FROM 'F' CSV HEADER",
         {},
         "4|multi\r\nline, \"quoted\"||3||\n5|||||\n"},
        {"missing column",
         "4\tfour\n5\tfive\n6\n",
         "\\copy items (id, name) FROM 'F'",
         {"ERROR:  22P04: missing data for column \"name\"", "CONTEXT:  COPY items, line 3: \"6\""},
         ""},
        {"extra column",
         "4,four\n5,five,5\n",
         "\\copy items (id, name) FROM 'F' CSV",
         {"ERROR:  22P04: extra data after last expected column",
          "CONTEXT:  COPY items, line 2: \"5,five,5\""},
         ""},
        {"value of the wrong type",
         "4,a,1\n5,b,x\n",
         "\\copy items (id, name, qty) FROM 'F' CSV",
         {"ERROR:  22P02: invalid input syntax for type integer: \"x\"",
          "CONTEXT:  COPY items, line 2, column qty: \"x\""},
         ""},
        {"duplicate key after two batches",
         many,
         "\\copy items (id, name) FROM 'F'",
         {"ERROR:  23505: duplicate key value violates unique constraint \"items_pkey\"",
          "DETAIL:  Key (id)=(1) already exists.", "CONTEXT:  COPY items, line 2501",
          "SCHEMA NAME:  public", "TABLE NAME:  items", "CONSTRAINT NAME:  items_pkey"},
         ""},
        {"missing not-null value",
         "4,,1\n",
         "\\copy items (id, name, qty) FROM 'F' CSV",
         {"ERROR:  23502: null value in column \"name\" of relation \"items\" violates not-null "
          "constraint",
          "DETAIL:  Failing row contains (4, null, null, 1, null, null).",
          "CONTEXT:  COPY items, line 1", "COLUMN NAME:  name"},
         ""},
        {"foreign key",
         "1\t1\n2\t99\n",
         "\\copy orders FROM 'F'",
         {"ERROR:  23503: insert or update on table \"orders\" violates foreign key constraint "
          "\"orders_item_id_fkey\"",
          "DETAIL:  Key (item_id)=(99) is not present in table \"items\".",
          "CONTEXT:  COPY orders, line 2", "CONSTRAINT NAME:  orders_item_id_fkey"},
         ""},
        {"a file on the server",
         "",
         "COPY items TO '/tmp/quillhaven-copy-refused'",
         {"ERROR:  42501: must be superuser or have privileges of the pg_write_server_files "
          "role to COPY to a file"},
         ""},
    };
    // The cases share one table. The DELETE at the end of each iteration removes the rows from id
    // 4 on, so the next case can reuse those ids.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(in, c.content);
        std::string printed =
            psql(port, std::regex_replace(c.copy, std::regex("'F'"), "'" + in + "'"), dir);
        // Expected lines must appear in order: each search starts where the previous match ended.
        // A line that is missing does not move the position, so the lines after it are still
        // searched.
        std::size_t at = 0;
        for (const auto& line : c.printed) {
            auto found = printed.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << printed;
            if (found != std::string::npos) at = found + line.size();
        }
        EXPECT_EQ(query(port, allRows), before + c.added);
        // The foreign-key case's first row (1, 1) is valid on its own. A count of zero shows that
        // the whole COPY was undone, not just the row that failed.
        EXPECT_EQ(query(port, "SELECT count(*) FROM orders"), "0\n");
        query(port, "DELETE FROM items WHERE id > 3");
    }
    // The server-side COPY must have been refused before it created the file.
    EXPECT_FALSE(std::filesystem::exists("/tmp/quillhaven-copy-refused"));
}

// Replaces each PORT in the command with the port number and runs it under sh -c inside single
// quotes, so the command must not contain any. The 300-second bound covers compiling with javac.
std::string runClient(const std::string& command, unsigned short port) {
    return run("timeout 300 sh -c '" +
               std::regex_replace(command, std::regex("PORT"), std::to_string(port)) + "' 2>&1")
        .output;
}

// makeServeArguments: the words after `serve --port N` for a fresh copy of the database.
void everyClientCopies(const std::function<std::vector<std::string>()>& makeServeArguments) {
    // Holds the compiled JdbcCopy class between the javac and java steps of the pgjdbc client.
    TempDir javaDir;
    const std::string jar = "/usr/share/java/postgresql.jar";
    struct Client {
        const char* name;
        std::function<void(unsigned short)> run;
    };
    const Client clients[] = {
        {"psql out", copyOutWithPsql},
        {"psql in", copyInWithPsql},
        {"psycopg",
         [&](unsigned short port) {
             EXPECT_EQ(runClient("/usr/bin/python3 " + clientsDir + "/copy_client.py PORT", port),
                       "copy passed\n");
         }},
        {"pgjdbc",
         [&](unsigned short port) {
             std::string java = javaDir.path().string();
             EXPECT_EQ(runClient("javac -d " + java + " -cp " + jar + " " + clientsDir +
                                     "/JdbcCopy.java && java -cp " + jar + ":" + java +
                                     " JdbcCopy PORT",
                                 port),
                       "copy passed\n");
         }},
    };
    // Each client gets its own port, a fresh database from makeServeArguments and its own serve
    // process. Rows that one client copies in never reach the next client.
    for (const auto& client : clients) {
        SCOPED_TRACE(client.name);
        unsigned short port = freePort();
        std::vector<std::string> arguments{"serve", "--port", std::to_string(port)};
        for (auto& a : makeServeArguments()) arguments.push_back(a);
        ServeProcess serve(arguments);
        ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
        // The serve log is attached only when this client caused the test's first failure. If psql
        // in fails after psql out already failed, the log is not added a second time.
        const bool failedBefore = ::testing::Test::HasFailure();
        client.run(port);
        if (!failedBefore && ::testing::Test::HasFailure()) ADD_FAILURE() << serve.output();
    }
}

} // namespace

TEST(Copy, RealClientsCopyBothWaysOnALocalFile) {
    TempDir dir;
    // The counter gives each client its own file: copy1.db, copy2.db and so on.
    int n = 0;
    everyClientCopies([&] {
        std::string path = dir / ("copy" + std::to_string(++n) + ".db");
        // setup contains double quotes, for example around "quoted". These are escaped because the
        // SQL is passed to sqlite3 inside shell double quotes.
        auto r = run("sqlite3 '" + path + "' \"" +
                     std::regex_replace(setup, std::regex("\""), "\\\"") + "\"");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return std::vector<std::string>{path};
    });
}

TEST(Copy, RealClientsCopyBothWaysOverSSH) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    int n = 0;
    everyClientCopies([&] {
        std::string db = server.makeDatabase("copy" + std::to_string(++n) + ".db",
                                             std::regex_replace(setup, std::regex("\""), "\\\""));
        return std::vector<std::string>{"--identity", server.keyFile("k_ed25519"),
                                        "ssh://" + std::string(sshtest::user) +
                                            "@127.0.0.1:" + std::to_string(server.port()) + db};
    });
}

TEST(Copy, AReadOnlyServerRefusesCopyInBeforeReadingAnyRow) {
    TempDir dir;
    std::string path = dir / "readonly.db";
    ASSERT_EQ(run("sqlite3 '" + path + "' \"" +
                  std::regex_replace(setup, std::regex("\""), "\\\"") + "\"")
                  .exitCode,
              0);
    unsigned short port = freePort();
    // --read-only comes before the port, which shows that option order does not matter to serve.
    ServeProcess serve({"serve", "--read-only", "--port", std::to_string(port), path});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    // One text-format row: id 4, name four, and \N (NULL) for the four other columns.
    writeFile(dir / "in", "4\tfour\t\\N\t\\N\t\\N\t\\N\n");
    // The refusal has to come before any row is read, so the 25006 error is printed even though
    // the row itself is valid.
    std::string printed = psql(port, "\\copy items FROM '" + (dir / "in") + "'", dir);
    EXPECT_NE(printed.find("ERROR:  25006: cannot execute COPY FROM in a read-only transaction"),
              std::string::npos)
        << printed;
    // Only the three setup rows remain, so nothing from the file was inserted.
    EXPECT_EQ(query(port, "SELECT count(*) FROM items"), "3\n");
    // Reading is still allowed.
    EXPECT_EQ(
        psql(port, "\\copy (SELECT id FROM items ORDER BY id) TO '" + (dir / "out") + "'", dir),
        "");
    // COPY TO in text format writes one id per line, which shows that reads still work on a
    // read-only server.
    EXPECT_EQ(readFile(dir / "out"), "1\n2\n3\n");
}
