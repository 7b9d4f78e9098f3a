#pragma once

#include "support/MainQueue.h"

#include <QObject>
#include <QPointer>

namespace quillhaven {

// The core's main queue on Qt's event loop: posted work and timers run on the thread that
// owns the application object, so ConnectionState changes reach the widgets directly.
class QtMainQueue : public MainQueue, public std::enable_shared_from_this<QtMainQueue> {
public:
    static std::shared_ptr<QtMainQueue> create();

    void post(std::function<void()> fn) override;
    std::shared_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> fn) override;
    bool isMainThread() const override;

private:
    QtMainQueue();
    // Receives the queued calls; lives on the GUI thread.
    std::unique_ptr<QObject> context_;
};

} // namespace quillhaven
