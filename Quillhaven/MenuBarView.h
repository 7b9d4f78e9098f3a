#pragma once

#include "AppContext.h"
#include "model/Connection.h"
#include "support/Signal.h"

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace quillhaven {

class ConnectionRowView;
class SettingsActions;

// Which page the panel shows, with the record the connection pages were opened with.
struct MenuBarPage {
    enum class Kind { list, addConnection, editConnection, connectionInfo };
    Kind kind = Kind::list;
    std::optional<Connection> record;

    static MenuBarPage list() { return {}; }
    static MenuBarPage addConnection() { return {Kind::addConnection, std::nullopt}; }
    static MenuBarPage editConnection(Connection c) { return {Kind::editConnection, std::move(c)}; }
    static MenuBarPage connectionInfo(Connection c) { return {Kind::connectionInfo, std::move(c)}; }
    bool operator==(const MenuBarPage&) const = default;
};

// The panel's root: one page at a time at a fixed width of 320 pixels. The list page has
// the header with the settings menu, one row per connection (or the empty state) and the
// footer with "Add Connection".
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 320;

    MenuBarView(std::shared_ptr<AppContext> context, SettingsActions* settings,
                QWidget* parent = nullptr);

    const MenuBarPage& currentPage() const { return currentPage_; }
    void setCurrentPage(MenuBarPage page);
    QWidget* pageWidget() const { return page_; }
    ConnectionRowView* rowFor(const std::string& id) const;

    // In an ordinary window the view grows with it (at least panelWidth wide); in the tray's
    // popup it keeps the panel's width.
    void setResizable(bool resizable);

    // Called every time the view is shown (the launch sequence hangs here).
    std::function<void()> onAppear;

Q_SIGNALS:
    void pageChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildListPage();
    QWidget* buildPage();
    void rebuildRows();
    // Makes the window hold the page: see setResizable.
    void fitWindow();

    std::shared_ptr<AppContext> context_;
    SettingsActions* settings_;
    MenuBarPage currentPage_;
    Subscription managerSubscription_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* page_ = nullptr;
    bool resizable_ = false;
    // List page parts, valid while the list page is shown.
    QWidget* listSection_ = nullptr;
    QVBoxLayout* listSectionLayout_ = nullptr;
    std::map<std::string, ConnectionRowView*> rows_;
    std::vector<Connection> shownConnections_;
    // The held synced changes of the rows shown, in list order.
    std::vector<std::optional<Connection>> shownHeldChanges_;
};

} // namespace quillhaven
