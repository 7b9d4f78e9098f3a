// Running connections: through the manager that owns them, or in this process.

#include "Commands.h"
#include "ManagerLink.h"
#include "runtime/ConnectionManager.h"
#include "runtime/ControlClient.h"
#include "runtime/ControlRequests.h"
#include "runtime/ControlServer.h"
#include "secrets/KeychainHelper.h"
#include "support/Logger.h"
#include "support/MainQueue.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quillhaven::cli {

using nlohmann::json;

namespace {

// Thrown by `start` without --foreground when no manager answers. It lists the ways to start one
// and the in-process alternative.
const char* noManagerAdvice =
    "no Quillhaven manager is running. Start one with `quillhaven-cli daemon` (or `systemctl "
    "--user start quillhaven`, or the tray application), or run the connections in this "
    "terminal with `quillhaven-cli start --foreground NAME...`";

// A manager counts as running exactly when connecting to the default control socket succeeds. The
// client is dropped at once, so a manager that ends right afterwards still counted.
bool managerRunning() {
    return ControlClient::connect(ControlServer::defaultSocketPath()).has_value();
}

// Maps each NAME or ID to its entry's id, in the given order. findEntry throws CommandFailure at
// the first unknown or ambiguous name, so no partial list is returned. Two names for the same
// entry give its id twice.
std::vector<std::string> resolveIds(const json& entries, const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    for (const auto& name : names) ids.push_back(findEntry(entries, name)["id"].get<std::string>());
    return ids;
}

// Example: {"name":"Shop","status":"connected","localPort":5433} gives "Shop: connected on port
// 5433 — " followed by psqlCommand's text. An entry without a status reads as stopped, and an
// errorMessage is appended after another dash whatever the status.
std::string outcomeLine(const json& e) {
    std::string status = e.value("status", "stopped");
    std::string line = e.value("name", "") + ": " + status;
    if (status == "connected")
        line += " on port " + std::to_string(e.value("localPort", 0)) + " — " + psqlCommand(e);
    if (e.contains("errorMessage")) line += " — " + e.value("errorMessage", "");
    return line;
}

// Waits until none of the ids is still connecting; prints each outcome. 0 when all connected.
int waitForOutcome(ManagerLink& link, const std::vector<std::string>& ids) {
    // After 45 seconds the states are printed as they stand. An id still connecting then makes the
    // result 1, since it is not connected.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    for (;;) {
        auto entries = link.list()["connections"];
        bool pending = false;
        // An id that matches no entry is neither pending nor printed, so it can neither hold the
        // loop nor turn the result to 1.
        for (const auto& id : ids)
            for (const auto& e : entries)
                if (e["id"] == id && e.value("status", "") == "connecting") pending = true;
        // Tested after each poll, so even when the deadline passed during list() the report uses
        // the entries just read.
        if (!pending || std::chrono::steady_clock::now() > deadline) {
            int code = 0;
            for (const auto& id : ids)
                for (const auto& e : entries)
                    if (e["id"] == id) {
                        std::cout << outcomeLine(e) << std::endl;
                        if (e.value("status", "") != "connected") code = 1;
                    }
            return code;
        }
        // Polls five times a second; each poll is a full list request.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The process of the running manager and its program name; nothing when none runs.
std::optional<std::pair<pid_t, std::string>> runningManager() {
    // Asks the manager for its pid with a ping. An answer without a pid gives 0. The program name
    // stays empty when the comm file cannot be read.
    auto client = ControlClient::connect(ControlServer::defaultSocketPath());
    if (!client) return std::nullopt;
    json answer;
    try {
        answer = client->request({{"command", "ping"}});
    } catch (const std::exception&) {
        return std::nullopt; // it went away meanwhile
    }
    pid_t pid = answer.value("pid", 0);
    // The kernel's short program name for that pid; daemonStop compares it to decide whether it
    // may send a signal.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string program;
    std::getline(comm, program);
    return std::pair(pid, program);
}

// Exit 1 when no manager answers and 0 when one does, so scripts can test the result.
int daemonStatus() {
    auto manager = runningManager();
    if (!manager) {
        std::cout << "No Quillhaven manager is running." << std::endl;
        return 1;
    }
    std::cout << "Quillhaven manager running: " << manager->second << " (pid " << manager->first
              << ")" << std::endl;
    return 0;
}

// With no manager, stopping counts as success (0), unlike daemonStatus. Only a manager whose
// program name is quillhaven-cli is signalled.
int daemonStop() {
    auto manager = runningManager();
    if (!manager) {
        std::cout << "No Quillhaven manager is running." << std::endl;
        return 0;
    }
    auto [pid, program] = *manager;
    // The tray application is quit from its own menu: a signal would end it unasked.
    if (program != "quillhaven-cli")
        throw CommandFailure("the connections are managed by " + program + " (pid " +
                             std::to_string(pid) + "); quit it from its own menu");
    // errno tells why kill failed, for example no permission or a process that is already gone.
    if (::kill(pid, SIGTERM) != 0)
        throw CommandFailure("cannot stop the manager (pid " + std::to_string(pid) +
                             "): " + std::strerror(errno));
    // After the signal the socket is polled every 100 ms. The manager counts as stopped only once
    // connecting fails, and it has at most 15 seconds to get there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (managerRunning()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw CommandFailure("the manager (pid " + std::to_string(pid) +
                                 ") did not stop within 15 seconds");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << "Stopped the Quillhaven manager (pid " << pid << ")." << std::endl;
    return 0;
}

// With a manager running already: the connections start there and their states show here
// until Ctrl-C, which ends only this view; they go on running in that manager.
int followInManager(const std::vector<std::string>& names) {
    // Blocked before anything else, so Ctrl-C and SIGTERM stay pending for sigtimedwait below
    // instead of ending the process. The view then leaves through the normal return and prints its
    // closing line.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto link = ManagerLink::open();
    // Names resolve against the manager's own list, so an unknown name fails before anything is
    // started.
    auto ids = resolveIds(link->list()["connections"], names);
    link->call({{"command", "start"}, {"ids", ids}});
    // The pid is kept as JSON text; an answer without a pid prints as null.
    std::string pid = link->call({{"command", "ping"}})["pid"].dump();
    std::cout << "Started in the running Quillhaven manager (pid " << pid
              << "); press Ctrl-C to stop following, and they go on running there." << std::endl;
    // The last line printed for each id, so only changes are printed. On the first pass every
    // found id prints, because the map's default empty string differs from any outcome line.
    std::map<std::string, std::string> reported;
    // 250 ms between polls: Ctrl-C is noticed within a quarter second, and the states refresh four
    // times a second.
    const timespec tick{0, 250'000'000};
    for (;;) {
        json entries;
        try {
            // A failed list means the manager no longer answers. The view ends with 1, and this
            // process never stopped the connections itself.
            entries = link->list()["connections"];
        } catch (const CommandFailure& e) {
            std::cerr << "quillhaven-cli: the manager (pid " << pid << ") has ended: " << e.what()
                      << std::endl;
            return 1;
        }
        for (const auto& id : ids)
            for (const auto& e : entries)
                if (e["id"] == id) {
                    std::string line = outcomeLine(e);
                    if (reported[id] != line) std::cout << line << std::endl;
                    reported[id] = line;
                }
        // Returns the signal number only when SIGINT or SIGTERM is pending. A timeout returns -1
        // and simply polls again.
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
    }
    std::cout << "Left running in the manager (pid " << pid << ")." << std::endl;
    return 0;
}

// The manager in this process: the control socket, the health checks, the connections.
// `names` empty: a daemon that reconnects what ran before; otherwise those connections.
int runManagerHere(const std::vector<std::string>& names, bool daemon) {
    // Writing to a peer that has closed its socket then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only the waiter below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // systemd sets these for its services: the journal then gets the log with its levels.
    if (daemon && (std::getenv("INVOCATION_ID") || std::getenv("JOURNAL_STREAM")))
        Logger::useJournal(true);

    // Both the manager and the control server use the same loop as their main queue. The socket
    // opens before any connection starts, so a start failure exits 1 with nothing running.
    auto loop = EventLoop::create();
    ConnectionManager::Options options;
    options.mainQueue = loop;
    auto manager = ConnectionManager::create(std::move(options));
    auto server = ControlServer::create(manager, loop);
    try {
        server->start();
    } catch (const ControlServerError& e) {
        std::cerr << "quillhaven-cli: " << e.what() << std::endl;
        return 1;
    }

    // Only ssh entries with neither the agent nor an identity file count. Per the warning text,
    // they rely on the keyring for their password or key. It is a warning, not an exit, because
    // the other connections can still start.
    bool needsKeyring = false;
    for (const auto& c : manager->connections())
        needsKeyring |= c.type == ConnectionType::ssh && !c.sshAgent && !c.sshIdentityFile;
    if (needsKeyring && !KeychainHelper::isAvailable())
        std::cerr << "quillhaven-cli: warning: the desktop keyring (Secret Service) cannot be "
                     "reached, so saved SSH connections have no password or key and will fail "
                     "to start. Unlock or start the keyring, or change them to a key file or the "
                     "ssh-agent: `quillhaven-cli edit NAME --identity FILE` or `--agent`."
                  << std::endl;

    // Daemon mode asks the manager to reconnect what ran before. Foreground mode starts exactly
    // the named entries.
    if (daemon) {
        manager->reconnectPreviouslyActive();
    } else {
        // Entries are described with no runtime state, only to resolve names locally. A bad name
        // exits with the failure's code before the loop ever runs.
        json entries = json::array();
        for (const auto& c : manager->connections())
            entries.push_back(ControlRequests::describe(c, nullptr));
        std::vector<std::string> ids;
        try {
            ids = resolveIds(entries, names);
        } catch (const CommandFailure& e) {
            std::cerr << "quillhaven-cli: " << e.what() << std::endl;
            return e.code;
        }
        for (const auto& id : ids) manager->startConnection(id);
    }
    std::cout << (daemon ? "Quillhaven manager running (control socket " +
                               server->socketPath().string() + ")."
                         : std::string("Running in the foreground; press Ctrl-C to stop."))
              << std::endl;

    // Every change of a connection's status becomes one line (the journal, or the terminal).
    auto reported = std::make_shared<std::map<std::string, std::string>>();
    // The repeating task holds only a weak pointer, so it neither keeps the manager alive nor
    // touches it once it is gone; a failed lock skips that tick.
    std::weak_ptr<ConnectionManager> weak = manager;
    auto reporter = loop->scheduleRepeating(std::chrono::milliseconds(250), [weak, reported] {
        auto m = weak.lock();
        if (!m) return;
        for (const auto& c : m->connections()) {
            auto state = m->states().find(c.id);
            // A connection that has no state entry yet is skipped and reported on a later tick.
            if (state == m->states().end()) continue;
            json e = ControlRequests::describe(c, state->second.get());
            std::string line = outcomeLine(e);
            auto& last = (*reported)[c.id];
            // The first sighting of a stopped connection is recorded silently, so startup prints
            // no "stopped" line for every saved connection. Later changes, including back to
            // stopped, do print.
            if (last.empty() && e.value("status", "") == "stopped") {
                last = line;
                continue;
            }
            if (line != last) std::cout << line << std::endl;
            last = line;
        }
    });

    // stopSignals is captured by reference; it stays valid because the thread is joined before
    // this function returns. Stopping the loop is what lets run() return on the main thread.
    std::thread waiter([&stopSignals, loop] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        loop->stop();
    });
    // Blocks until the loop is stopped, normally by the waiter after a signal.
    loop->run();
    std::cout << "Stopping..." << std::endl;
    // Cancelled before teardown, so status lines from the stopping connections do not follow
    // "Stopping...".
    reporter->cancel();
    // What runs now is what the next start reconnects; stopping then changes nothing of it.
    manager->saveActiveConnections();
    server->stop();
    // Iterates over a copy of the list, so the loop does not depend on the manager's own container
    // while each stopConnection runs.
    for (const auto& c : std::vector<Connection>(manager->connections()))
        manager->stopConnection(c.id);
    if (waiter.joinable()) {
        // The waiter ends only on a signal; the loop may also have been stopped otherwise.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    std::cout << "Stopped." << std::endl;
    return 0;
}

} // namespace

// Each subcommand's callback only stores a closure in runner.run. The parsed values live in
// shared_ptrs that the closures capture, so they outlive this function and CLI11's parse.
void addRunCommands(CLI::App& app, CommandRunner& runner) {
    // start
    {
        auto* command = app.add_subcommand("start", "Start connections in the running manager");
        command->footer("Examples:\n  quillhaven-cli start Shop Blog\n"
                        "  quillhaven-cli start --foreground Shop   (no manager running)");
        auto names = std::make_shared<std::vector<std::string>>();
        auto foreground = std::make_shared<bool>(false);
        command->add_option("NAME|ID", *names, "The connections")->required();
        command->add_flag("--foreground", *foreground,
                          "Run the connections in this process until Ctrl-C; with a manager "
                          "running, start them there and follow them here until Ctrl-C");
        command->callback([&runner, names, foreground] {
            runner.run = [names, foreground] {
                // Four cases. With no manager, --foreground runs the connections here and its
                // absence fails with advice. With a manager, --foreground follows them there;
                // otherwise they start there and this waits up to 45 s, returning 1 when any of
                // them did not connect.
                if (!managerRunning()) {
                    if (*foreground) return runManagerHere(*names, false);
                    throw CommandFailure(noManagerAdvice);
                }
                if (*foreground) return followInManager(*names);
                auto link = ManagerLink::open();
                auto ids = resolveIds(link->list()["connections"], *names);
                link->call({{"command", "start"}, {"ids", ids}});
                return waitForOutcome(*link, ids);
            };
        });
    }
    // stop
    {
        auto* command = app.add_subcommand("stop", "Stop connections in the running manager");
        command->footer("Example: quillhaven-cli stop Shop");
        auto names = std::make_shared<std::vector<std::string>>();
        command->add_option("NAME|ID", *names, "The connections")->required();
        command->callback([&runner, names] {
            runner.run = [names] {
                // A stop needs a running manager. Ids resolve before the request, so one unknown
                // name stops nothing at all.
                if (!managerRunning())
                    throw CommandFailure("no Quillhaven manager is running: "
                                         "nothing runs to stop");
                auto link = ManagerLink::open();
                auto entries = link->list()["connections"];
                auto ids = resolveIds(entries, *names);
                link->call({{"command", "stop"}, {"ids", ids}});
                // Names come from the entries read before the stop; findEntry finds each one by
                // its id.
                for (const auto& id : ids)
                    std::cout << "Stopped " << findEntry(entries, id).value("name", "")
                              << std::endl;
                return 0;
            };
        });
    }
    // status
    {
        auto* command =
            app.add_subcommand("status", "Show the manager and every connection's state");
        command->footer("Example: quillhaven-cli status --json");
        auto asJSON = std::make_shared<bool>(false);
        command->add_flag("--json", *asJSON, "Print the state as JSON");
        command->callback([&runner, asJSON] {
            runner.run = [asJSON] {
                // Works without a manager too: the link then answers from the locally loaded list,
                // and managerPid stays null.
                auto link = ManagerLink::open();
                json pid = nullptr;
                if (link->isRemote()) pid = link->call({{"command", "ping"}})["pid"];
                auto answer = link->list();
                if (*asJSON) {
                    std::cout << json{{"managerRunning", link->isRemote()},
                                      {"managerPid", pid},
                                      {"syncFolder", answer["syncFolder"]},
                                      {"reconnectOnStartup", answer["reconnectOnStartup"]},
                                      {"connections", answer["connections"]}}
                                     .dump(2)
                              << std::endl;
                    return 0;
                }
                if (link->isRemote())
                    std::cout << "Manager: running (pid " << pid.dump() << ")\n";
                else
                    std::cout << "Manager: not running (start it with `quillhaven-cli daemon`)\n";
                std::cout << "Reconnect on startup: "
                          << (answer.value("reconnectOnStartup", false) ? "on" : "off") << "\n";
                // A syncFolder that is not a string, such as null, shows as (none).
                std::cout << "Sync folder: "
                          << (answer["syncFolder"].is_string()
                                  ? answer["syncFolder"].get<std::string>()
                                  : "(none)")
                          << "\n\n";
                printConnectionTable(answer["connections"]);
                for (const auto& e : answer["connections"]) {
                    if (e.contains("errorMessage"))
                        std::cout << e.value("name", "") << ": " << e.value("errorMessage", "")
                                  << "\n";
                    // An entry's first shell line is printed plainly, and every later one gets a
                    // "warning:" prefix.
                    auto shell = remoteShellLines(e);
                    for (std::size_t k = 0; k < shell.size(); ++k)
                        std::cout << e.value("name", "") << (k == 0 ? ": " : ": warning: ")
                                  << shell[k] << "\n";
                }
                std::cout.flush();
                return 0;
            };
        });
    }
    // reconnect-on-startup
    {
        auto* command = app.add_subcommand(
            "reconnect-on-startup",
            "Show or set whether the manager starts again what ran when it last stopped");
        command->footer("Example: quillhaven-cli reconnect-on-startup on");
        auto value = std::make_shared<std::string>();
        command->add_option("on|off", *value, "The new setting")
            ->check(CLI::IsMember({"on", "off"}));
        command->callback([&runner, value] {
            runner.run = [value] {
                auto link = ManagerLink::open();
                // With no argument it only prints. With one it sets the value and reads it back
                // through list, so the printed value is what was stored.
                if (!value->empty())
                    link->call({{"command", "setReconnectOnStartup"}, {"on", *value == "on"}});
                std::cout << (link->list().value("reconnectOnStartup", false) ? "on" : "off")
                          << std::endl;
                return 0;
            };
        });
    }
    // daemon
    {
        auto* command = app.add_subcommand(
            "daemon", "Run the connection manager without a desktop, until SIGTERM or Ctrl-C");
        command->footer("Example: systemctl --user enable --now quillhaven   (runs `quillhaven-cli "
                        "daemon`)\nTurn reconnecting on with --reconnect-on-startup on.\n`daemon "
                        "status` exits 0 when a manager runs, 1 when none does; `daemon stop` "
                        "ends one started from the command line.");
        auto action = std::make_shared<std::string>();
        command
            ->add_option("status|stop", *action,
                         "Instead of running one: show whether a manager runs, or stop it")
            ->check(CLI::IsMember({"status", "stop"}));
        auto reconnect = std::make_shared<std::string>();
        command
            ->add_option("--reconnect-on-startup", *reconnect,
                         "Set the setting \"Reconnect on Startup\" before starting")
            ->check(CLI::IsMember({"on", "off"}));
        command->callback([&runner, reconnect, action] {
            runner.run = [reconnect, action] {
                // Exit 2, as a usage error: the flag only applies when starting a manager.
                if (!action->empty() && !reconnect->empty())
                    throw CommandFailure("--reconnect-on-startup is for starting the manager", 2);
                if (*action == "status") return daemonStatus();
                if (*action == "stop") return daemonStop();
                // A running manager refuses this, because the setting has to be written before
                // this process becomes the manager. The link is a temporary, destroyed at the end
                // of the statement, so its lock is released before runManagerHere starts.
                if (!reconnect->empty()) {
                    if (managerRunning())
                        throw CommandFailure("Quillhaven is already running for this user");
                    ManagerLink::open()->call(
                        {{"command", "setReconnectOnStartup"}, {"on", *reconnect == "on"}});
                }
                // Empty names with daemon set: the manager reconnects what ran before instead of
                // starting named entries.
                return runManagerHere({}, true);
            };
        });
    }
}

} // namespace quillhaven::cli
