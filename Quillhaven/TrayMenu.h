#pragma once

#include "AppContext.h"
#include "support/Signal.h"

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class QMenu;

namespace quillhaven {

class SettingsActions;

// The tray icon's context menu: "Open Quillhaven", one checkable item per connection that
// starts and stops it and shows its status, then the settings. Many trays only ever show
// this menu, so everything the panel is needed for most is here too.
class TrayMenu : public QObject {
    Q_OBJECT
public:
    TrayMenu(std::shared_ptr<AppContext> context, SettingsActions* settings,
             std::function<void()> openPanel, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_.get(); }
    // Rebuilt whenever the list changes and each time the menu opens.
    void rebuild();

private:
    std::shared_ptr<AppContext> context_;
    SettingsActions* settings_;
    std::function<void()> openPanel_;
    std::unique_ptr<QMenu> menu_;
    Subscription managerSubscription_;
    std::vector<Subscription> stateSubscriptions_;
};

} // namespace quillhaven
