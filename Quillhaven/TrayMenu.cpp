/*
 * Rebuilds the whole tray menu each time it is about to open and whenever the manager reports a
 * change, so the connection list and statuses are read fresh rather than patched. Each connection
 * item subscribes to its own state while it lives, and those subscriptions are dropped at the next
 * rebuild together with the items.
 */
#include "TrayMenu.h"

#include "SettingsActions.h"
#include "Ui.h"
#include "runtime/ConnectionManager.h"

#include <QMenu>

namespace quillhaven {

TrayMenu::TrayMenu(std::shared_ptr<AppContext> context, SettingsActions* settings,
                   std::function<void()> openPanel, QObject* parent)
    : QObject(parent), context_(std::move(context)), settings_(settings),
      openPanel_(std::move(openPanel)), menu_(std::make_unique<QMenu>()) {
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuild(); });
    managerSubscription_ = context_->manager->changed.connect([this] { rebuild(); });
    rebuild();
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::rebuild() {
    // The old items and their state subscriptions go together, so no refresh runs against an item
    // from an earlier build.
    menu_->clear();
    stateSubscriptions_.clear();
    menu_->addAction(ui::icon("quillhaven"), "Open Quillhaven", this, [this] { openPanel_(); });
    auto manager = context_->manager;
    if (!manager->connections().empty()) menu_->addSeparator();
    for (const auto& c : manager->connections()) {
        auto state = manager->stateForConnection(c.id);
        auto* action = menu_->addAction(QString());
        action->setCheckable(true);
        std::string id = c.id;
        QString name = QString::fromStdString(c.name);
        auto refresh = [action, state, name] {
            auto s = state->status();
            bool running = isRunning(s);
            QSignalBlocker block(action);
            action->setChecked(running);
            action->setText(QStringLiteral("%1 — %2").arg(name, ui::statusText(s)));
            action->setToolTip(QString::fromStdString(state->errorMessage().value_or("")));
        };
        refresh();
        stateSubscriptions_.push_back(state->changed().connect([refresh](auto) { refresh(); }));
        connect(action, &QAction::triggered, this, [manager, id, state] {
            auto s = state->status();
            // The current status decides, not the item's check, which the click has already
            // flipped.
            if (isRunning(s))
                manager->stopConnection(id);
            else
                manager->startConnection(id);
        });
    }
    menu_->addSeparator();
    // Reads the launch-at-login state again on every build, so the shared check shows what is
    // actually on disk.
    settings_->refresh();
    settings_->addTo(menu_.get());
}

} // namespace quillhaven
