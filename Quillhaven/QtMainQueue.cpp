/*
 * Runs work on the application's main thread. A context QObject that lives on that thread receives
 * queued lambdas, so post can be called from any thread. scheduleRepeating returns a handle at
 * once and creates the QTimer later on the main thread. The handle's mutex-guarded cancelled flag
 * and attach decide whether that timer ever starts, and the timer stops itself once the handle is
 * cancelled or released.
 */
#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <mutex>

namespace quillhaven {

namespace {

class QtRepeatingTimer : public RepeatingTimer {
public:
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // cancel may run off the GUI thread, so deletion is queued to the timer's own thread.
        // QPointer is null if the timer is already gone.
        if (timer_) QMetaObject::invokeMethod(timer_, &QObject::deleteLater, Qt::QueuedConnection);
        timer_ = nullptr;
    }
    // Called on the GUI thread once the timer exists.
    bool attach(QTimer* timer) {
        std::lock_guard lock(mutex_);
        // If cancel came before the posted lambda ran, the lambda deletes the timer without
        // starting it.
        if (cancelled_) return false;
        timer_ = timer;
        return true;
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    QPointer<QTimer> timer_;
};

} // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {
    // Without an application object, the context stays on the constructing thread.
    if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

std::shared_ptr<QtMainQueue> QtMainQueue::create() {
    return std::shared_ptr<QtMainQueue>(new QtMainQueue());
}

void QtMainQueue::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        context_.get(), [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

std::shared_ptr<RepeatingTimer> QtMainQueue::scheduleRepeating(std::chrono::milliseconds interval,
                                                               std::function<void()> fn) {
    auto handle = std::make_shared<QtRepeatingTimer>();
    // The lambdas hold only a weak reference, so the timer never keeps the handle alive.
    std::weak_ptr<QtRepeatingTimer> weak = handle;
    QObject* context = context_.get();
    post([context, interval, fn = std::move(fn), weak] {
        auto handle = weak.lock();
        if (!handle) return;
        auto* timer = new QTimer(context);
        // The interval is clamped to at least 1 ms; for example, 0 ms becomes 1.
        timer->setInterval(std::max<int>(1, static_cast<int>(interval.count())));
        QObject::connect(timer, &QTimer::timeout, timer, [fn, weak, timer] {
            auto h = weak.lock();
            if (!h || h->cancelled()) {
                timer->stop(); // the owner dropped its handle: nobody can cancel it any more
                timer->deleteLater();
                return;
            }
            fn();
        });
        if (handle->attach(timer))
            timer->start();
        else
            delete timer;
    });
    return handle;
}

bool QtMainQueue::isMainThread() const {
    // The main thread here means the context object's thread.
    return QThread::currentThread() == context_->thread();
}

} // namespace quillhaven
