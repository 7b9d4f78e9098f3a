// How long the health check (Backend::isAlive) takes while a long statement runs on the same
// backend. Started by bench/e2e-targets; prints one line of figures.
//   probe_health_check TARGET [SECONDS] [IDENTITY_FILE]
// TARGET as `quillhaven-cli serve` takes it (a file, ssh://..., fly://...).

#include "runtime/BackendFactory.h"
#include "runtime/ServeTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace quillhaven;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe_health_check TARGET [SECONDS] [IDENTITY_FILE]\n");
        return 2;
    }
    double seconds = argc > 2 ? std::stod(argv[2]) : 10;
    std::string identity = argc > 3 ? argv[3] : "";
    // No prompt: a benchmark gets its password from QUILLHAVEN_SSH_PASSWORD or an agent.
    auto backend = makeBackend(parseServeTarget(argv[1]), true, identity, nullptr);
    backend->connect();

    // An endless statement, cancelled after `seconds`: the long query the check must not wait for.
    auto session = backend->openSession();
    std::thread longQuery([&] {
        try {
            session->execute("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
                             "SELECT count(*) FROM r");
        } catch (const std::exception&) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the statement is running
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds - 0.3));
    std::vector<double> ms;
    int dead = 0;
    while (Clock::now() < end) {
        auto start = Clock::now();
        if (!backend->isAlive()) ++dead;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    session->cancel();
    longQuery.join();
    backend->close();
    std::sort(ms.begin(), ms.end());
    std::printf("health check during a %.0f s query: %zu checks, median %.3f ms, max %.3f ms, "
                "reported dead %d (target: every answer within 100 ms)\n",
                seconds, ms.size(), ms[ms.size() / 2], ms.back(), dead);
    return 0;
}
