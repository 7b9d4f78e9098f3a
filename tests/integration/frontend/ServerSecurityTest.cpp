// Who may connect and how much one client may ask: loopback by default, a SCRAM-SHA-256
// password and TLS for other interfaces, and the limits on messages, time and clients.

#include "ServerHarness.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

using namespace quillhaven;
using testsupport::InProcessSQLiteBackend;
using testsupport::ServerHarness;

namespace {

std::shared_ptr<InProcessSQLiteBackend> database() {
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    backend->execute("CREATE TABLE items(id INTEGER); INSERT INTO items VALUES (7)");
    return backend;
}

ProxyServerOptions withPassword(std::string password) {
    ProxyServerOptions options;
    options.listenAddresses = {"127.0.0.1"};
    options.password = std::move(password);
    return options;
}

// psql against the harness; `environment` goes in front (PGPASSWORD=..., PGSSLMODE=...).
testsupport::CommandResult psql(const ServerHarness& server, const std::string& environment,
                                const std::string& sql = "SELECT id FROM items") {
    return testsupport::run("timeout 20 env PGCONNECT_TIMEOUT=5 PGPASSFILE=/nonexistent/pgpass " +
                            environment + " psql -X -w -q -A -t -h 127.0.0.1 -p " +
                            std::to_string(server.port) + " -U tester -d main -c \"" + sql + "\"");
}

testsupport::CommandResult psycopg(const ServerHarness& server, const std::string& password) {
    return testsupport::run("timeout 20 /usr/bin/python3 -c \"import psycopg, sys\n"
                            "c = psycopg.connect(host='127.0.0.1', port=" +
                            std::to_string(server.port) +
                            ", user='tester', dbname='main', password='" + password +
                            "', connect_timeout=5, sslmode='disable')\n"
                            "print(c.execute('SELECT id FROM items').fetchone()[0])\"");
}

} // namespace

TEST(ServerSecurity, ListensOnTheLoopbackOnlyByDefault) {
    ServerHarness server{database()};
    auto listening = testsupport::run("ss -ltnH 'sport = :" + std::to_string(server.port) +
                                      "' | awk '{print $4}'");
    EXPECT_NE(listening.output.find("127.0.0.1:" + std::to_string(server.port)), std::string::npos)
        << listening.output;
    EXPECT_EQ(listening.output.find("0.0.0.0:"), std::string::npos) << listening.output;
    EXPECT_EQ(listening.output.find("*:"), std::string::npos) << listening.output;
    // IPv6 loopback too, where the machine has it.
    if (testsupport::run("test -e /proc/net/if_inet6").exitCode == 0) {
        EXPECT_NE(listening.output.find("[::1]:"), std::string::npos) << listening.output;
        auto result = testsupport::run("timeout 20 env PGCONNECT_TIMEOUT=5 psql -X -w -q -A -t "
                                       "-h ::1 -p " +
                                       std::to_string(server.port) +
                                       " -U tester -d main -c 'SELECT id FROM items'");
        EXPECT_EQ(result.output, "7\n");
    }
    EXPECT_EQ(psql(server, "").output, "7\n"); // and no password on loopback
}

TEST(ServerSecurity, RefusesAnotherInterfaceWithoutAPassword) {
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1"}) {
        ProxyServerOptions options;
        options.listenAddresses = {address};
        auto server =
            std::make_shared<ProxyServer>(testsupport::freePort(), database(), false, nullptr,
                                          nullptr, StatementHooks::passthrough(), options);
        EXPECT_THROW(server->start(), std::invalid_argument) << address;
        EXPECT_FALSE(server->isRunning());
    }
}

TEST(ServerSecurity, PasswordIsCheckedWithScram) {
    ServerHarness server{database(), false, withPassword("correct horse")};

    auto right = psql(server, "PGPASSWORD='correct horse'");
    EXPECT_EQ(right.exitCode, 0) << right.output;
    EXPECT_EQ(right.output, "7\n");

    auto wrong = psql(server, "PGPASSWORD=battery");
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_NE(wrong.output.find("FATAL:  password authentication failed for user \"tester\""),
              std::string::npos)
        << wrong.output;

    auto none = psql(server, "");
    EXPECT_NE(none.exitCode, 0);
    EXPECT_NE(none.output.find("no password supplied"), std::string::npos) << none.output;

    auto python = psycopg(server, "correct horse");
    EXPECT_EQ(python.exitCode, 0) << python.output;
    EXPECT_EQ(python.output, "7\n");
    auto pythonWrong = psycopg(server, "Correct horse");
    EXPECT_NE(pythonWrong.exitCode, 0);
    EXPECT_NE(pythonWrong.output.find("password authentication failed for user \"tester\""),
              std::string::npos)
        << pythonWrong.output;
}

TEST(ServerSecurity, ScramExchangeFollowsPostgreSQL) {
    ServerHarness server{database(), false, withPassword("pw")};
    auto client = server.connect();
    client->send(wire::startupPacket({{"user", "tester"}}));
    auto sasl = client->readMessage();
    ASSERT_TRUE(sasl);
    EXPECT_EQ(sasl->type, 'R');
    EXPECT_EQ(sasl->payload, std::string("\0\0\0\x0aSCRAM-SHA-256\0\0", 19));
    // A malformed initial response ends with the PostgreSQL error and a closed socket.
    client->send(wire::frame('p', std::string("SCRAM-SHA-256\0\0\0\0\x03x,,", 22)));
    EXPECT_EQ(client->next(2),
              (std::vector<std::string>{"E password authentication failed for user \"tester\" "
                                        "[28P01]"}));
    EXPECT_TRUE(client->closedByPeer());
}

TEST(ServerSecurity, OffersTlsWithACertificate) {
    testsupport::TempDir dir;
    auto made = testsupport::run(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        dir / "key.pem" + " -out " + dir / "cert.pem");
    ASSERT_EQ(made.exitCode, 0) << made.output;

    ProxyServerOptions options = withPassword("pw");
    options.tlsCertificatePath = dir / "cert.pem";
    options.tlsKeyPath = dir / "key.pem";
    ServerHarness server{database(), false, options};

    auto tls = psql(server, "PGPASSWORD=pw PGSSLMODE=require");
    EXPECT_EQ(tls.exitCode, 0) << tls.output;
    EXPECT_EQ(tls.output, "7\n");
    auto wrong = psql(server, "PGPASSWORD=nope PGSSLMODE=require");
    EXPECT_NE(wrong.output.find("password authentication failed"), std::string::npos)
        << wrong.output;

    PGconn* conn = PQconnectdb(("host=127.0.0.1 port=" + std::to_string(server.port) +
                                " user=tester dbname=main password=pw sslmode=require "
                                "connect_timeout=5")
                                   .c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    EXPECT_EQ(PQsslInUse(conn), 1);
    PGresult* result = PQexec(conn, "SELECT id FROM items");
    EXPECT_EQ(std::string(PQgetvalue(result, 0, 0)), "7");
    PQclear(result);
    PQfinish(conn);

    // Without a certificate the request is still refused.
    ServerHarness plain{database()};
    auto refused = psql(plain, "PGSSLMODE=require");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("server does not support SSL"), std::string::npos)
        << refused.output;
}

TEST(ServerSecurity, UnreadableCertificateFailsTheStart) {
    ProxyServerOptions options;
    options.tlsCertificatePath = "/nonexistent/cert.pem";
    options.tlsKeyPath = "/nonexistent/key.pem";
    auto server = std::make_shared<ProxyServer>(testsupport::freePort(), database(), false, nullptr,
                                                nullptr, StatementHooks::passthrough(), options);
    EXPECT_THROW(server->start(), std::invalid_argument);
}

TEST(ServerSecurity, OversizedMessageIsRefusedBeforeItIsRead) {
    ProxyServerOptions options;
    options.maxMessageSize = 4096;
    ServerHarness server{database(), false, options};
    auto client = server.connect();
    ASSERT_TRUE(client->startup());
    client->send(wire::query("SELECT '" + std::string(4000, 'x') + "'")); // under the limit
    EXPECT_EQ(client->untilReady().back(), "Z");
    // Only the header of the large message is sent: the answer comes before any payload.
    std::string header(1, 'Q');
    wire::put32(header, 4096 + 5);
    client->send(header);
    EXPECT_EQ(client->next(2), (std::vector<std::string>{"E invalid message length [54000]"}));
    EXPECT_TRUE(client->closedByPeer());
}

TEST(ServerSecurity, UnfinishedMessageTimesOut) {
    ProxyServerOptions options;
    options.readTimeout = std::chrono::milliseconds(300);
    ServerHarness server{database(), false, options};

    // A startup packet that never arrives.
    auto silent = server.connect();
    EXPECT_TRUE(silent->closedByPeer(3000));

    // A message started and never finished.
    auto client = server.connect();
    ASSERT_TRUE(client->startup());
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // idle is fine
    std::string partial(1, 'Q');
    wire::put32(partial, 100);
    partial += "SELECT";
    client->send(partial);
    EXPECT_TRUE(client->closedByPeer(3000));
}

TEST(ServerSecurity, TooManyClientsAreToldSo) {
    ProxyServerOptions options;
    options.maxClients = 2;
    ServerHarness server{database(), false, options};
    auto first = server.connect();
    auto second = server.connect();
    ASSERT_TRUE(first->startup());
    ASSERT_TRUE(second->startup());

    auto third = psql(server, "");
    EXPECT_NE(third.exitCode, 0);
    EXPECT_NE(third.output.find("FATAL:  sorry, too many clients already"), std::string::npos)
        << third.output;

    first->close();
    ASSERT_TRUE(server.recorder->waitFor(ProxyServerStatus::clientDisconnected(1)));
    EXPECT_EQ(psql(server, "").output, "7\n");
}
