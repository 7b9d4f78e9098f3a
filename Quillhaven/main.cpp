// quillhaven: the tray panel that manages the connections.

#include "AppContext.h"
#include "QtMainQueue.h"
#include "QuillhavenApp.h"
#include "SingleInstance.h"
#include "runtime/ConnectionManager.h"
#include "runtime/ControlServer.h"
#include "runtime/SharedManager.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillhaven;

namespace {

// The handler cannot safely call into Qt, so it writes one byte to end 1 of this socket pair, and
// a notifier on end 0 turns that byte into an event on the GUI thread; both ends stay -1 if the
// pair cannot be made.
int signalPipe[2] = {-1, -1};

// Only a one-byte write happens here, since write is async-signal-safe; its result is dropped
// because a signal handler has no useful way to report a failure.
void onTerminate(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// A session that ends sends SIGTERM: quit through Qt so that the running connections are
// recorded for "Reconnect on Startup".
void quitOnTerminationSignals() {
    // When the pair cannot be made, no handler is installed, so SIGTERM, SIGINT and SIGHUP keep
    // their default action and end the process without going through QApplication::quit.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    // Parented to qApp, so the notifier lives as long as the application.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char c;
        // Reading the byte keeps the notifier from firing again for the same signal; two quick
        // signals leave two bytes, and each one calls quit.
        [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    // The notifier is connected before any handler is installed, so a signal that arrives at once
    // is already routed to quit.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

} // namespace

// The order matters: arguments are parsed first, then a running panel is asked to show, then
// signals are routed, and the connection manager opens only once this process knows it will stay.
int main(int argc, char** argv) {
    // Writes to a vanished client or child must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName("quillhaven");
    QApplication::setApplicationDisplayName("Quillhaven");
    QApplication::setApplicationVersion(QUILLHAVEN_VERSION);
    QApplication::setDesktopFileName("quillhaven");
    QApplication::setWindowIcon(QIcon::fromTheme("quillhaven", QIcon(":/icons/quillhaven.svg")));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Serves SQLite databases on other machines to PostgreSQL clients, from the tray.");
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption hidden("hidden", "Start with the panel closed (used at login).");
    QCommandLineOption window("window", "Show the panel as an ordinary window, without the tray.");
    parser.addOption(hidden);
    parser.addOption(window);
    parser.process(app);

    // parser.process has already handled --help and --version; when a running panel answers, this
    // one exits before it opens the manager or the tray.
    if (SingleInstance::askRunningInstanceToShow()) return 0;
    auto* instance = new SingleInstance(&app);
    if (!instance->listen())
        std::fprintf(stderr,
                     "quillhaven: cannot listen on %s; a second start will open a "
                     "second panel\n",
                     qPrintable(SingleInstance::socketPath()));

    // A signal that arrives before app.exec leaves its byte in the pair, and the quit happens once
    // the event loop runs.
    quitOnTerminationSignals();

    // One manager per user: a daemon (or `start --foreground`) that runs already keeps its
    // connections, and this panel shows and drives them through its control socket.
    ConnectionManager::Options managerOptions;
    managerOptions.mainQueue = QtMainQueue::create();
    auto shared = SharedManager::open(std::move(managerOptions));
    auto context = std::make_shared<AppContext>();
    context->manager = shared->manager();
    // Neither a control error nor a manager owned by another process stops startup; each only
    // prints a message.
    if (!shared->controlError().empty())
        std::fprintf(stderr, "quillhaven: the command line cannot reach this panel: %s\n",
                     shared->controlError().c_str());
    else if (!shared->ownsConnections())
        std::fprintf(stderr,
                     "quillhaven: the connections are managed by process %d; this panel shows "
                     "them and leaves them running when it quits\n",
                     context->manager->ownerPid());

    QuillhavenApp::Options options;
    options.hidden = parser.isSet(hidden);
    options.forceWindow = parser.isSet(window);
    bool ok = false;
    // Only a value that parses as an integer replaces the default wait: an unset variable or "abc"
    // leaves ok false, while "0" sets a wait of 0.
    int wait = qEnvironmentVariableIntValue("QUILLHAVEN_TRAY_WAIT_MS", &ok);
    if (ok) options.trayWaitMs = wait;
    QuillhavenApp quillhaven(context, options);
    // Both lambdas capture quillhaven by reference, which holds because it lives until main
    // returns after app.exec.
    QObject::connect(instance, &SingleInstance::showRequested, &quillhaven,
                     [&quillhaven] { quillhaven.showPanel(); });
    shared->control().setShowHandler([&quillhaven] { quillhaven.showPanel(); });
    quillhaven.start();
    return app.exec();
}
