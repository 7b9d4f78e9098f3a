#include "backends/ShellTransport.h"

namespace quillhaven {
namespace {

class ChildTransport : public ShellTransport {
public:
    explicit ChildTransport(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
    ~ChildTransport() override { close(); }

    bool write(std::string_view data, Clock::time_point deadline) override {
        return child_ && child_->write(data, deadline);
    }
    ReadResult readOutputOrError(std::string& output, std::string& error,
                                 Clock::time_point deadline) override {
        if (!child_) return ReadResult::failed;
        return child_->readOutputOrError(output, error, deadline);
    }
    void drainError(std::string& into) override {
        if (child_) child_->drainError(into);
    }
    bool isRunning() override { return child_ && child_->isRunning(); }
    void interrupt() override {
        // The whole process group: a relay (the fly tool, a wrapping shell) and its sqlite3.
        if (child_) child_->interrupt();
    }
    void close() override {
        if (!child_) return;
        auto now = Clock::now();
        child_->closeInput();
        child_->closeOutput();
        // A shell that reads ".quit" ends at once; a relay may take a moment to hang up.
        if (!child_->wait(now + std::chrono::milliseconds(500))) child_->terminateAndWait();
        child_.reset();
    }

private:
    std::unique_ptr<ChildProcess> child_;
};

} // namespace

std::unique_ptr<ShellTransport> ShellTransport::launch(ChildProcess::Options options) {
    options.standardInput = ChildProcess::Input::pipe;
    options.standardOutput = ChildProcess::Output::pipe;
    options.standardError = ChildProcess::Output::pipe;
    return std::make_unique<ChildTransport>(ChildProcess::launch(options));
}

} // namespace quillhaven
