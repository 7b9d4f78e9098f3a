/*
 * Entry point of the command-line tool. It builds a CLI11 command tree: the saved-connection and
 * run commands come from addConnectionCommands and addRunCommands, and serve, help and
 * generate-docs are defined here. Each subcommand's callback only stores its work in runner.run,
 * so parsing and validation finish before anything runs. main then calls that one function and
 * maps its result or exception to an exit code. An unknown first word is caught before parsing so
 * that a spelling can be suggested, and usageError prints usage and returns 2 for every usage
 * problem.
 */
#include "CommandDocs.h"
#include "Commands.h"
#include "ManagerLink.h"
#include "ServeCommand.h"
#include "Suggest.h"
#include "Terminal.h"
#include "runtime/ConnectionForm.h"
#include "runtime/ServeTarget.h"
#include "support/Ports.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

using namespace quillhaven;
using namespace quillhaven::cli;

namespace {

// Prints the reason, then the serve usage line for serve or for no command, the full command list
// for no command, and a pointer to --help; it always returns 2, the usage exit code.
int usageError(const std::string& reason, const std::string& command) {
    std::cerr << "quillhaven-cli: " << reason << "\n";
    if (command == "serve" || command.empty())
        std::cerr << "usage: quillhaven-cli serve [--port N|auto] [--listen ADDRESS] [--read-only] "
                     "[--identity FILE] TARGET\n";
    if (command.empty())
        std::cerr << "       quillhaven-cli list|status [--json]\n"
                     "       quillhaven-cli "
                     "show|edit|remove|confirm|reject|duplicate|test|psql|tableplus "
                     "NAME|ID [options]\n"
                     "       quillhaven-cli add [options]\n"
                     "       quillhaven-cli start|stop NAME|ID...\n"
                     "       quillhaven-cli daemon | sync-folder [PATH|--off] | "
                     "reconnect-on-startup [on|off]\n"
                     "       quillhaven-cli export [--file FILE] | import FILE\n"
                     "       quillhaven-cli help [COMMAND] | --version\n";
    std::cerr << "Run 'quillhaven-cli " << (command.empty() ? "" : command + " ")
              << "--help' for more." << std::endl;
    return 2;
}

// The command named `name` exactly; nothing for any other word.
CLI::App* commandNamed(CLI::App& app, const std::string& name) {
    // The filter compares names exactly, so hidden commands such as generate-docs are found too;
    // the first match is returned.
    auto found =
        app.get_subcommands([&](CLI::App* command) { return command->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

int unknownCommand(CLI::App& app, const std::string& word) {
    // Only commands that have a group, the listed ones, are offered as suggestions, so
    // generate-docs, whose group is cleared below, is never suggested.
    std::vector<std::string> names;
    for (const auto* command : app.get_subcommands([](CLI::App*) { return true; }))
        if (!command->get_group().empty()) names.push_back(command->get_name());
    std::string reason = "unknown command '" + word + "'";
    // "stauts" against "status" is one swap, within the limit for a six-letter word, so "did you
    // mean 'status'?" is added.
    if (auto meant = closestMatch(word, names)) reason += "; did you mean '" + *meant + "'?";
    return usageError(reason, "");
}

} // namespace

int main(int argc, char** argv) {
    // Names, hosts and errors may come from a synced file someone else wrote.
    escapeControlsOnOutput();
    CLI::App app{"quillhaven-cli: serve an SQLite database that lives on another machine to "
                 "PostgreSQL clients on a local port."};
    app.name("quillhaven-cli");
    // Exactly one subcommand must be given; with none, parse throws and usageError prints the full
    // usage.
    app.require_subcommand(1);
    app.footer(
        "Saved connections: list, show, add, edit, remove, confirm, reject, duplicate, test, psql, "
        "tableplus, sync-folder, export, import.\nRunning them: start, stop, status, "
        "daemon, reconnect-on-startup. Ad-hoc: serve.\n`quillhaven-cli help COMMAND` explains "
        "one.\nExit codes: 0 done, 1 failed, 2 usage.");
    app.set_version_flag("--version", std::string("quillhaven-cli ") + QUILLHAVEN_VERSION,
                         "Print the version and exit");
    // Filled in by the callback of the subcommand that was parsed; it stays empty if none ran,
    // which main turns into exit code 2.
    CommandRunner runner;
    addConnectionCommands(app, runner);
    addRunCommands(app, runner);

    ServeOptions options;
    std::string targetText;
    auto* serve = app.add_subcommand(
        "serve", "Listen on a local port and run every statement on TARGET, in the foreground "
                 "until Ctrl-C or SIGTERM.");
    // Kept as text so that "auto" can be accepted; it becomes a number only when serve runs.
    std::string portText = "5432";
    serve
        ->add_option("--port", portText,
                     "Local TCP port to listen on, or auto: the first free one from 5432 up")
        ->default_str("5432")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                if (value == "auto") return "";
                auto port = parsePortField(value);
                // Port 0 is refused here even when parsePortField accepts it, so the accepted
                // range is 1 to 65535.
                return port && *port >= 1 ? "" : "must be a port from 1 to 65535, or auto";
            },
            "PORT|auto"));
    serve->add_flag("--read-only", options.readOnly,
                    "Refuse every statement that is not a query; the database file is opened "
                    "read-only");
    serve
        ->add_option("--identity", options.identityFile,
                     "ssh targets: private key file (otherwise the ssh-agent, then a password "
                     "from the terminal or QUILLHAVEN_SSH_PASSWORD)")
        ->check(CLI::ExistingFile);
    serve->add_option("--remote-sqlite", options.remoteSqlite,
                      "ssh targets: the sqlite3 to run on the server, e.g. "
                      "/usr/local/bin/sqlite3 (default: the one the account's login shell finds, "
                      "else the one on the PATH)");
    serve->add_option("--listen", options.listenAddress,
                      "Address to listen on instead of the loopback (127.0.0.1 and ::1): "
                      "0.0.0.0 for every IPv4 interface, :: for every IPv6 one, or one address. "
                      "Clients then need the password of QUILLHAVEN_LISTEN_PASSWORD (asked for on "
                      "the terminal when unset); set that variable to require it on loopback too");
    serve
        ->add_option("--tls-cert", options.tlsCertificate,
                     "PEM certificate (chain) to offer TLS with; needs --tls-key")
        ->check(CLI::ExistingFile);
    serve->add_option("--tls-key", options.tlsKey, "PEM private key of --tls-cert")
        ->check(CLI::ExistingFile);
    // The default 64u << 20 is 67108864 bytes, the same as the ServeOptions default, and the
    // allowed range is 1 KiB to 1 GiB.
    serve
        ->add_option("--max-message-size", options.maxMessageSize,
                     "Largest message a client may send, in bytes; a longer one ends its session")
        ->default_val(64u << 20)
        ->check(CLI::Range(1024u, 1u << 30));
    serve
        ->add_option("--read-timeout", options.readTimeoutSeconds,
                     "Seconds a client may take to finish a message it has started (and its "
                     "startup), or may take nothing of an answer before it counts as gone")
        ->default_val(60)
        ->check(CLI::Range(1, 86400));
    serve->add_option("--max-clients", options.maxClients, "Most clients served at once")
        ->default_val(64)
        ->check(CLI::Range(1, 100000));
    // There is no default_val, so without the option shells stays 0, which ServeOptions reads as
    // as many as suit the target.
    serve
        ->add_option("--shells", options.shells,
                     "sqlite3 shells kept for the target (over SSH, one per channel): statements "
                     "of different "
                     "clients run at once on different shells, and each open transaction holds "
                     "one (default: as many as suit the target: 64 locally, 10 over SSH, 8 "
                     "through Fly.io)")
        ->check(CLI::Range(1, 64));
    serve
        ->add_option("--busy-timeout", options.busyTimeoutSeconds,
                     "Seconds a statement waits for another writer's lock on the database before "
                     "it fails")
        ->default_val(5)
        ->check(CLI::Range(0.0, 3600.0));
    serve
        ->add_option("--idle-in-transaction-timeout", options.idleInTransactionTimeoutSeconds,
                     "Seconds a client may stay silent inside a transaction before its session "
                     "is ended and the transaction rolled back, so its locks never keep other "
                     "writers (an application using the same file) waiting longer; 0: no limit")
        ->default_val(30)
        ->check(CLI::Range(0, 86400));
    serve
        ->add_option("--max-row-size", options.maxRowSizeMB,
                     "Largest result row, in MB, as the shell prints it (a blob counts twice, "
                     "as hex); a statement with a longer row fails with SQLSTATE 54000")
        ->default_val(256)
        ->check(CLI::Range(1, 4096));
    serve
        ->add_option("--result-memory-limit", options.resultMemoryLimitMB,
                     "MB held for results of all clients at once; a statement that would need "
                     "more fails with SQLSTATE 54000 instead of waiting")
        ->default_val(1024)
        ->check(CLI::Range(16, 1 << 20));
    serve
        ->add_option("TARGET", targetText,
                     "A local SQLite file, fly://APP/ABSOLUTE/PATH, or "
                     "ssh://[USER@]HOST[:PORT]/ABSOLUTE/PATH")
        ->required();

    serve->footer(
        "Example: quillhaven-cli serve --port 15432 ssh://deploy@db.example.com/srv/shop.sqlite");
    serve->callback([&] {
        // Runs during parsing, so a lone --tls-cert or --tls-key surfaces as a ParseError and is
        // printed with serve's usage.
        if (options.tlsCertificate.empty() != options.tlsKey.empty())
            throw CLI::ValidationError("--tls-cert and --tls-key", "are needed together");
        // The work is deferred: this lambda captures options, portText and targetText by
        // reference, and they stay alive because runner.run is called before main returns.
        runner.run = [&] {
            if (portText == "auto") {
                options.port = ports::firstFree(5432, [](std::uint16_t) { return false; });
                // A port of 0 is taken as failure and gives exit code 2 with serve's usage.
                if (options.port == 0) return usageError("no free port from 5432 up", "serve");
            } else {
                // The validator has already accepted this text as a port, and it is not "auto"
                // here, so the optional is expected to hold a value.
                options.port = *parsePortField(portText);
            }
            try {
                // A bad target is found only when serve runs, and the std::invalid_argument from
                // parseServeTarget becomes a usage error (exit 2) rather than a failure (exit 1).
                options.target = parseServeTarget(targetText);
            } catch (const std::invalid_argument& e) {
                return usageError(e.what(), "serve");
            }
            return runServe(options);
        };
    });
    {
        auto* help = app.add_subcommand("help", "Show the help of the program or of one command");
        help->footer("Example: quillhaven-cli help add");
        // Held in a shared_ptr because the option binds to it and both lambdas must still reach it
        // after this block ends.
        auto topic = std::make_shared<std::string>();
        help->add_option("COMMAND", *topic, "The command to explain");
        help->callback([&app, &runner, topic] {
            runner.run = [&app, topic] {
                if (topic->empty()) {
                    // Not app.help(): that shows the chosen command's help, this one's.
                    std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                                CLI::AppFormatMode::Normal)
                              << std::flush;
                    return 0;
                }
                auto* command = commandNamed(app, *topic);
                // An unknown topic gets the same suggestion and exit code 2 as an unknown command.
                if (!command) return unknownCommand(app, *topic);
                std::cout << command->help(app.get_name()) << std::flush;
                return 0;
            };
        });
    }
    {
        // Not listed: the build makes the completions and the manual page with it, from the
        // definitions above.
        auto* generate =
            app.add_subcommand("generate-docs", "Print a completion script or the manual page");
        // An empty group hides generate-docs from the help listing and from unknownCommand's
        // suggestions, while commandNamed still finds it.
        generate->group("");
        auto what = std::make_shared<std::string>();
        generate->add_option("bash|zsh|fish|man", *what, "What to print")
            ->required()
            ->check(CLI::IsMember({"bash", "zsh", "fish", "man"}));
        generate->callback([&app, &runner, what] {
            runner.run = [&app, what] {
                auto program = describeProgram(app, QUILLHAVEN_VERSION);
                if (*what == "bash") std::cout << bashCompletion(program);
                if (*what == "zsh") std::cout << zshCompletion(program);
                if (*what == "fish") std::cout << fishCompletion(program);
                if (*what == "man") std::cout << manPage(program);
                // Exit 1 when standard output is in a failed state after the write.
                return std::cout.flush() ? 0 : 1;
            };
        });
    }
    // A word where the command goes that names none: say which one was probably meant
    // (CLI11 would only say that a command is required).
    if (argc > 1 && argv[1][0] != '-' && !commandNamed(app, argv[1]))
        return unknownCommand(app, argv[1]);
    // Only a first word that starts with '-' or names a command reaches the parser; with no
    // arguments at all, require_subcommand reports the missing command.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e); // --help: prints the help of the command asked about
    } catch (const CLI::ParseError& e) {
        // Without a filter, get_subcommands() lists the commands parsed so far, so the usage shown
        // belongs to the command the error came from, or is the full list when none was reached.
        auto chosen = app.get_subcommands();
        return usageError(e.what(), chosen.empty() ? "" : chosen.front()->get_name());
    }
    try {
        return runner.run ? runner.run() : 2;
    } catch (const CommandFailure& e) {
        std::cerr << "quillhaven-cli: " << e.what() << std::endl;
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << "quillhaven-cli: " << e.what() << std::endl;
        return 1;
    }
}
