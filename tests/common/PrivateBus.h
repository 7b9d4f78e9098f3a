#pragma once

// A D-Bus daemon of the test's own, on a socket in a temporary folder, with no services to
// start on demand: a desktop session bus where nothing (no Secret Service, no logind) runs
// unless the test puts it there. Stopped by its process id when the object goes.

#include "TestSupport.h"

#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class PrivateBus {
public:
    // type: "session" or "system" (what the daemon calls itself; the rules are the same).
    explicit PrivateBus(const std::string& type = "session") {
        const std::string config = dir_ / "bus.conf";
        std::ofstream(config) << "<busconfig><type>" << type
                              << "</type><listen>unix:path=" << (dir_ / "bus.sock")
                              << "</listen><auth>EXTERNAL</auth>"
                              << "<policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
                     ("--config-file=" + config).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "bus.sock"); ++i)
            ::usleep(25000);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0 && std::filesystem::exists(dir_ / "bus.sock"); }
    std::string address() const { return "unix:path=" + (dir_ / "bus.sock"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

} // namespace testsupport
