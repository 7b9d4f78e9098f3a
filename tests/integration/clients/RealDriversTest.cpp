// Each driver runs the scenario of tests/clients/expected.json through `quillhaven-cli serve`
// and checks every value and type it is given against that one table.

#include "SSHServer.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

using namespace testsupport;
using nlohmann::json;

// The initializer runs before main and registers the environment with Google Test, which takes
// ownership of it; the pointer is kept only so that the call happens. The other test files reach
// the same server through SSHEnvironment::server().
static ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new sshtest::SSHEnvironment);

namespace {

// Folder of the client programs and of the expected JSON files, fixed at build time.
const std::string clientsDir = QUILLHAVEN_CLIENTS_DIR;

// expected.json is parsed once, on first use, and kept for the program's life; a missing or
// malformed file makes json::parse throw.
const json& expected() {
    static const json table = [] {
        std::ifstream in(clientsDir + "/expected.json");
        return json::parse(in);
    }();
    return table;
}

// The scenario with libpq: prepared, described, executed by name, then single-row mode.
class LibpqScenario {
public:
    // PQconnectdb returns a connection object also when connecting fails; the failure surfaces
    // through the status check at the start of steps().
    explicit LibpqScenario(unsigned short port) {
        std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=tester dbname=main connect_timeout=5";
        conn_ = PQconnectdb(conninfo.c_str());
    }
    ~LibpqScenario() { PQfinish(conn_); }

    // "scenario passed" or the first mismatch.
    std::string run() {
        // Any exception from steps, a failed check or a std::stoll or std::stod parse error,
        // becomes one line prefixed "libpq: ", so the test reports the first mismatch instead of
        // aborting.
        try {
            steps();
            return "scenario passed";
        } catch (const std::exception& e) {
            return std::string("libpq: ") + e.what();
        }
    }

private:
    // Both sides are converted to JSON first, so a size_t count and a JSON integer compare by
    // value, and the message shows each side as JSON text.
    static void check(const std::string& what, const json& actual, const json& wanted) {
        if (actual != wanted)
            throw std::runtime_error(what + ": got " + actual.dump() + ", expected " +
                                     wanted.dump());
    }

    // A cell as the JSON value of the column's type.
    static json cell(PGresult* r, int row, int column) {
        // SQL NULL becomes JSON null whatever the column's type.
        if (PQgetisnull(r, row, column)) return nullptr;
        std::string text = PQgetvalue(r, row, column);
        // Cells of the first three listed type OIDs are parsed with std::stoll into JSON integers
        // and of 701 with std::stod into a double; any other OID keeps the text libpq returned, so
        // such a column must be a string in expected.json.
        switch (PQftype(r, column)) {
        case 20:
        case 23:
        case 21:
            return std::stoll(text);
        case 701:
            return std::stod(text);
        default:
            return text;
        }
    }

    // One JSON array per row, in result order, each cell converted by cell().
    static json rows(PGresult* r) {
        json out = json::array();
        for (int i = 0; i < PQntuples(r); ++i) {
            json row = json::array();
            for (int c = 0; c < PQnfields(r); ++c) row.push_back(cell(r, i, c));
            out.push_back(row);
        }
        return out;
    }

    // Keeps only each column's name and type OID, the same shape steps() builds from
    // expected.json's columns.
    static json describe(PGresult* r) {
        json out = json::array();
        for (int c = 0; c < PQnfields(r); ++c)
            out.push_back({{"name", PQfname(r, c)}, {"oid", PQftype(r, c)}});
        return out;
    }

    // Owns one PGresult and clears it on destruction. Every Result here is built in place and
    // never copied, since a copy would clear the same result twice; a temporary like exec(...).r
    // lives to the end of the full expression, past the check that reads it.
    struct Result {
        PGresult* r;
        ~Result() { PQclear(r); }
    };

    // Every argument is sent as text: strings as they are, other JSON values as their JSON text,
    // e.g. 7 as "7". texts keeps the strings that values points into alive until PQexecParams
    // returns; with no types given the server infers each parameter's type, and results come back
    // as text.
    Result exec(const std::string& sql, const json& arguments) {
        std::vector<std::string> texts;
        for (const auto& a : arguments)
            texts.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        std::vector<const char*> values;
        for (const auto& t : texts) values.push_back(t.c_str());
        return {PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0)};
    }

    void steps() {
        const json& e = expected();
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
        // Only name and oid are kept from each expected column, so other keys in expected.json do
        // not affect the comparison.
        json columns = json::array();
        for (const auto& c : e["columns"])
            columns.push_back({{"name", c["name"]}, {"oid", c["oid"]}});

        // No parameter types are given, so the server must infer the select's one parameter; the
        // describe below must then report exactly one.
        Result prepared{
            PQprepare(conn_, "select", e["select"].get<std::string>().c_str(), 0, nullptr)};
        check("prepare", PQresultStatus(prepared.r), PGRES_COMMAND_OK);
        Result described{PQdescribePrepared(conn_, "select")};
        check("described parameters", PQnparams(described.r), 1);
        check("described column names", describe(described.r).size(), columns.size());
        // Each round runs every expected row's select again through the same prepared name; each
        // result must hold exactly that row and the described columns. The id goes as its JSON
        // text, e.g. 3 as "3".
        for (int round = 0; round < e["rounds"].get<int>(); ++round) {
            for (const auto& row : e["rows"]) {
                std::string id = row[0].dump();
                const char* values[] = {id.c_str()};
                Result r{PQexecPrepared(conn_, "select", 1, values, nullptr, nullptr, 0)};
                check("row " + id, rows(r.r), json::array({row}));
                check("columns", describe(r.r), columns);
            }
        }
        // Single-row mode: every row in a result of its own, then the end.
        if (!PQsendQuery(conn_, "SELECT id, name, price, qty FROM items ORDER BY id") ||
            !PQsetSingleRowMode(conn_))
            throw std::runtime_error(PQerrorMessage(conn_));
        // PQsetSingleRowMode has to follow PQsendQuery before the first PQgetResult. Each row then
        // arrives as a PGRES_SINGLE_TUPLE result of one row, and the final zero-row result is
        // skipped. Reading until PQgetResult returns null must finish before the next command is
        // sent. The query's columns and order have to match expected.json's rows.
        json single = json::array();
        while (PGresult* r = PQgetResult(conn_)) {
            Result owned{r};
            if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) single.push_back(rows(r)[0]);
        }
        check("single-row mode", single, e["rows"]);

        // PQcmdTuples gives the affected row count as text, so the expected counts are dumped to
        // text, e.g. 2 to "2"; the inserted row is then read back through the select by its first
        // value.
        check("inserted rows", PQcmdTuples(exec(e["insert"], e["inserted"]).r), "1");
        check("inserted row", rows(exec(e["select"], {e["inserted"][0]}).r),
              json::array({e["inserted"]}));
        check("updated rows", PQcmdTuples(exec(e["update"], {e["updateArgument"]}).r),
              e["updated"].dump());
        check("deleted rows", PQcmdTuples(exec(e["delete"], {e["deleteArgument"]}).r),
              e["deleted"].dump());
        Result empty = exec(e["empty"], {e["emptyArgument"]});
        check("empty result", PQntuples(empty.r), 0);
        json names = json::array();
        for (int c = 0; c < PQnfields(empty.r); ++c) names.push_back(PQfname(empty.r, c));
        check("empty result columns", names, e["emptyColumns"]);
        // A missing SQLSTATE reads "no error", so the message tells a statement that wrongly
        // succeeded from one that failed with another state.
        Result duplicate = exec(e["duplicate"], e["duplicateArguments"]);
        const char* state = PQresultErrorField(duplicate.r, PG_DIAG_SQLSTATE);
        check("duplicate key", state ? state : "no error", e["duplicateState"]);
        // The count query takes no arguments; its single cell is compared as a number, so its type
        // must be one that cell() parses into an integer.
        check("final count", rows(exec(e["count"], json::array()).r),
              json::array({json::array({e["finalCount"]})}));
    }

    PGconn* conn_;
};

struct Driver {
    const char* name;
    // An empty command marks libpq, which runs in this process.
    std::string command; // PORT is replaced by the served port
};

// Built once, on first use; javaDir, a static inside the lambda, lasts until the program exits, so
// both RealDrivers tests compile the Java client into the same folder.
const std::vector<Driver>& drivers() {
    static const std::vector<Driver> list = [] {
        // The compiled Java client lives as long as the program.
        static TempDir javaDir;
        std::string java = javaDir.path().string();
        std::string jar = "/usr/share/java/postgresql.jar";
        return std::vector<Driver>{
            {"libpq", ""},
            {"psycopg 3", "/usr/bin/python3 " + clientsDir + "/python_client.py psycopg PORT"},
            {"psycopg2", "/usr/bin/python3 " + clientsDir + "/python_client.py psycopg2 PORT"},
            {"pgjdbc", "javac -d " + java + " -cp " + jar + " " + clientsDir +
                           "/JdbcClient.java && java -cp " + jar + ":" + java +
                           " JdbcClient PORT " + clientsDir + "/expected.json"},
            {"node-postgres", "cd " + clientsDir + " && node node_client.js PORT"},
            // Built from Debian's sources only: no module download.
            {"pgx", "cd " + clientsDir +
                        " && GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off "
                        "GOFLAGS= GOCACHE=" QUILLHAVEN_GO_CACHE " go run pgx_client.go PORT " +
                        clientsDir + "/expected.json"},
        };
    }();
    return list;
}

// The command goes between the single quotes of sh -c, so no driver command may contain a single
// quote; every PORT in it is replaced. For libpq a newline is appended to match the line each
// external client prints.
std::string runDriver(const Driver& driver, unsigned short port) {
    if (driver.command.empty()) return LibpqScenario(port).run() + "\n";
    std::string command =
        std::regex_replace(driver.command, std::regex("PORT"), std::to_string(port));
    // The first Go build of a fresh cache takes a while on a busy machine.
    return testsupport::run("timeout 300 sh -c '" + command + "'").output;
}

// makeServeArguments: the words after `serve --port N` for a fresh copy of the database.
void runEveryDriver(const std::function<std::vector<std::string>()>& makeServeArguments) {
    // Each driver gets its own serve process, on a fresh port, and a fresh database from
    // makeServeArguments, since the scenario inserts, updates and deletes rows and its final count
    // assumes it began from the setup rows. A failed ASSERT returns from here, skipping the
    // remaining drivers.
    for (const auto& driver : drivers()) {
        SCOPED_TRACE(driver.name);
        unsigned short port = freePort();
        std::vector<std::string> arguments{"serve", "--port", std::to_string(port)};
        for (auto& a : makeServeArguments()) arguments.push_back(a);
        ServeProcess serve(arguments);
        ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
        EXPECT_EQ(runDriver(driver, port), "scenario passed\n") << serve.output();
    }
}

// Parsed once and kept like expected().
const json& catalogExpected() {
    static const json table = [] {
        std::ifstream in(clientsDir + "/catalog-expected.json");
        return json::parse(in);
    }();
    return table;
}

// Each catalog client prints what it learnt of the schema as JSON (psql: its lines), to be
// compared with what the same client printed for PostgreSQL 15 (catalog-expected.json).
struct CatalogClient {
    const char* name; // the key in catalog-expected.json
    std::string command;
};

// The psql entry uses expanded output (-x) and one -c per command from expected.json's
// catalogPsql, each in single quotes. The whole command later runs inside double quotes of sh -c,
// so no command may contain a double quote, a dollar sign or a backquote.
const std::vector<CatalogClient>& catalogClients() {
    static const std::vector<CatalogClient> list = [] {
        static TempDir javaDir;
        std::string java = javaDir.path().string();
        std::string jar = "/usr/share/java/postgresql.jar";
        std::string python =
            "PYTHONWARNINGS=ignore /usr/bin/python3 " + clientsDir + "/catalog_client.py ";
        std::string tool =
            "PYTHONWARNINGS=ignore /usr/bin/python3 " + clientsDir + "/tool_catalog.py ";
        std::string node = "node " + clientsDir + "/schema_tools.js ";
        std::string psql = "psql -X -x -h 127.0.0.1 -p PORT -U tester -d main";
        for (const auto& command : expected()["catalogPsql"])
            psql += " -c '" + command.get<std::string>() + "'";
        return std::vector<CatalogClient>{
            {"sqlalchemy", python + "sqlalchemy PORT"},
            {"psycopg", python + "psycopg PORT"},
            {"pgcli", python + "pgcli PORT"},
            {"pgjdbc", "javac -d " + java + " -cp " + jar + " " + clientsDir +
                           "/JdbcCatalog.java && java -cp " + jar + ":" + java +
                           " JdbcCatalog PORT"},
            {"node-postgres", "cd " + clientsDir + " && node node_catalog.js PORT"},
            {"psql", psql},
            // Schema tools: model generators and the catalog calls of DBI and ODBC.
            {"django inspectdb", tool + "django PORT"},
            {"peewee pwiz", tool + "pwiz PORT"},
            {"pygresql", tool + "pygresql PORT"},
            {"psqlodbc", tool + "odbc PORT"},
            {"dbd-pg", "perl " + clientsDir + "/dbd_pg_catalog.pl PORT"},
            // A browser's own queries replayed: DBeaver's columns, constraints and indexes.
            {"dbeaver", tool + "dbeaver PORT"},
            // Node ORMs and schema generators (installed by scripts/install-deps).
            {"sequelize", node + "sequelize PORT"},
            {"typeorm", node + "typeorm PORT"},
            {"kysely", node + "kysely PORT"},
            {"pg-structure", node + "pg-structure PORT"},
            // Recorded too but not run yet: drizzle-kit pull lists index columns with LATERAL
            // and DISTINCT ON, PostGraphile's introspection compares arrays with <@, @> and &&.
        };
    }();
    return list;
}

// The client's listing, or its whole output when that is not one.
json catalogListing(const CatalogClient& client, unsigned short port) {
    // Every PORT in the command is replaced by the served port.
    std::string command =
        std::regex_replace(client.command, std::regex("PORT"), std::to_string(port));
    std::string output = testsupport::run("timeout 120 sh -c \"" + command + "\"").output;
    // psql's output is compared line by line, as a JSON array of strings.
    if (std::string(client.name) == "psql") {
        json lines = json::array();
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The listing starts at offset 0 when the output begins with '{', else at the first line that
    // begins with '{', skipping lines printed before it: for "note\n{...}" start is 4 and from is
    // 5. Parsed without exceptions, invalid JSON or any text after it yields a discarded value,
    // and the whole output is returned as a JSON string that then shows in the mismatch.
    auto start = output.find("\n{");
    auto from = output.starts_with("{") ? 0 : start == std::string::npos ? start : start + 1;
    if (from != std::string::npos) {
        json listing = json::parse(output.substr(from), nullptr, false);
        if (!listing.is_discarded()) return listing;
    }
    return output;
}

void everyCatalogClientListsTheSchema(
    const std::function<std::vector<std::string>()>& makeServeArguments) {
    // As with the drivers, each client gets a fresh serve process and database.
    for (const auto& client : catalogClients()) {
        SCOPED_TRACE(client.name);
        unsigned short port = freePort();
        std::vector<std::string> arguments{"serve", "--port", std::to_string(port)};
        for (auto& a : makeServeArguments()) arguments.push_back(a);
        ServeProcess serve(arguments);
        ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
        // dump(1) indents by one space, so the failure message shows both listings one line per
        // value.
        EXPECT_EQ(catalogListing(client, port).dump(1), catalogExpected()[client.name].dump(1))
            << serve.output();
    }
}

} // namespace

TEST(CatalogClients, ListAndDescribeALocalFileAsPostgres15Does) {
    TempDir dir;
    // n numbers each fresh database, catalog1.db, catalog2.db and so on, one per client.
    int n = 0;
    everyCatalogClientListsTheSchema([&] {
        std::string path = dir / ("catalog" + std::to_string(++n) + ".db");
        auto r =
            run("sqlite3 '" + path + "' \"" + expected()["catalogSetup"].get<std::string>() + "\"");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return std::vector<std::string>{path};
    });
}

TEST(CatalogClients, ListAndDescribeADatabaseOverSSHAsPostgres15Does) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    int n = 0;
    everyCatalogClientListsTheSchema([&] {
        std::string db = server.makeDatabase("catalog" + std::to_string(++n) + ".db",
                                             expected()["catalogSetup"].get<std::string>());
        return std::vector<std::string>{"--identity", server.keyFile("k_ed25519"),
                                        "ssh://" + std::string(sshtest::user) +
                                            "@127.0.0.1:" + std::to_string(server.port()) + db};
    });
}

TEST(RealDrivers, EveryDriverSeesTheSameValuesAndTypesFromALocalFile) {
    // Checked first so that a missing node-postgres install stops the test with this hint.
    ASSERT_TRUE(std::filesystem::exists(clientsDir + "/node_modules/pg"))
        << "node-postgres is missing: run scripts/install-deps";
    TempDir dir;
    int n = 0;
    runEveryDriver([&] {
        std::string path = dir / ("local" + std::to_string(++n) + ".db");
        auto r = run("sqlite3 '" + path + "' \"" + expected()["setup"].get<std::string>() + "\"");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return std::vector<std::string>{path};
    });
}

TEST(RealDrivers, EveryDriverSeesTheSameValuesAndTypesOverSSH) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    int n = 0;
    runEveryDriver([&] {
        std::string db = server.makeDatabase("remote" + std::to_string(++n) + ".db",
                                             expected()["setup"].get<std::string>());
        return std::vector<std::string>{"--identity", server.keyFile("k_ed25519"),
                                        "ssh://" + std::string(sshtest::user) +
                                            "@127.0.0.1:" + std::to_string(server.port()) + db};
    });
}
