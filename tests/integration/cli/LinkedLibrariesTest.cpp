// The command line serves on a machine without a desktop: it neither links nor loads the
// Secret Service library or GLib unless a saved connection's secret is asked for.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

TEST(LinkedLibraries, TheCommandLineNeedsNeitherLibsecretNorGLib) {
    auto r = run("ldd '" + cliPath() + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // What it does use shows that ldd listed the program's libraries at all.
    EXPECT_NE(r.output.find("libssh"), std::string::npos) << r.output;
    for (const char* library : {"libsecret", "libglib", "libgio", "libgobject"})
        EXPECT_EQ(r.output.find(library), std::string::npos) << library << " in\n" << r.output;
}

TEST(LinkedLibraries, ServingLoadsNeitherLibsecretNorGLib) {
    TempDir dir;
    std::string db = dir / "a.db";
    ASSERT_EQ(run("sqlite3 '" + db + "' 'CREATE TABLE t (x)'").exitCode, 0);
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--port", std::to_string(port), db});
    ASSERT_TRUE(serve.waitForOutput("Press Ctrl-C to stop.")) << serve.output();
    EXPECT_EQ(psql(port, "SELECT count(*) FROM t").output, "0\n");
    auto maps = run("cat /proc/" + std::to_string(serve.pid()) + "/maps");
    ASSERT_EQ(maps.exitCode, 0) << maps.output;
    for (const char* library : {"libsecret", "libglib", "libgio", "libgobject"})
        EXPECT_EQ(maps.output.find(library), std::string::npos) << library;
}

} // namespace
