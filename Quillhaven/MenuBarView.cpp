/*
 * The panel's root widget shows one page widget at a time in layout_. setCurrentPage records the
 * page, schedules the old widget for deletion, builds the new one through buildPage, fades it in
 * and refits the window. The list page owns listSection_, which rebuildRows fills from the
 * ConnectionManager's connections and held changes. rebuildRows runs on every manager change but
 * does nothing while another page is shown, because listSection_ is then null. Rows whose record
 * and held change are unchanged are carried over between rebuilds instead of recreated.
 */
#include "MenuBarView.h"

#include "AddConnectionView.h"
#include "ConnectionInfoView.h"
#include "ConnectionRowView.h"
#include "SettingsActions.h"
#include "Ui.h"
#include "runtime/ConnectionManager.h"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#ifndef QUILLHAVEN_VERSION
// Fallback version text for the footer when the build does not define one.
#define QUILLHAVEN_VERSION "0.0.0"
#endif

namespace quillhaven {

MenuBarView::MenuBarView(std::shared_ptr<AppContext> context, SettingsActions* settings,
                         QWidget* parent)
    : QWidget(parent), context_(std::move(context)), settings_(settings) {
    setFixedWidth(panelWidth);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    auto* add = new QAction("Add Connection", this);
    add->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    // Ctrl+N acts only on the list page, so it never discards an open editor or info page.
    connect(add, &QAction::triggered, this, [this] {
        if (currentPage_.kind == MenuBarPage::Kind::list)
            setCurrentPage(MenuBarPage::addConnection());
    });
    // As actions of the view, their shortcuts work while its window is active, not only through a
    // menu.
    addAction(add);
    addAction(settings_->quit());

    // The subscription fires on every manager change; rebuildRows itself decides whether anything
    // is redrawn.
    managerSubscription_ = context_->manager->changed.connect([this] { rebuildRows(); });
    // currentPage_ starts as the list page, so the first page built is the list.
    page_ = buildPage();
    layout_->addWidget(page_);
}

void MenuBarView::fitWindow() {
    // In a resizable window the user's size is kept before the window is fitted to the page.
    if (resizable_) ui::setKeepsUserSize(window());
    ui::fitWindow(window());
}

void MenuBarView::setResizable(bool resizable) {
    resizable_ = resizable;
    if (resizable) {
        setMinimumWidth(panelWidth);
        setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        setFixedWidth(panelWidth);
    }
}

void MenuBarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The settings actions are refreshed on every show, before onAppear runs.
    settings_->refresh();
    if (onAppear) onAppear();
}

void MenuBarView::setCurrentPage(MenuBarPage page) {
    currentPage_ = std::move(page);
    // The old page may be the sender (a row's menu, a button): it goes once control is back
    // in the event loop.
    QWidget* old = page_;
    old->hide();
    layout_->removeWidget(old);
    old->deleteLater();
    // The list pointers and rows belong to the old page. Clearing them before building makes a
    // manager change during another page a no-op; buildListPage sets them again.
    listSection_ = nullptr;
    listSectionLayout_ = nullptr;
    rows_.clear();
    page_ = buildPage();
    layout_->addWidget(page_);
    page_->show();
    // A short fade, like the panel's other transitions.
    auto* fade = new QGraphicsOpacityEffect(page_);
    page_->setGraphicsEffect(fade);
    // The animation is parented to the page and deletes itself when stopped. Once it finishes, the
    // effect is removed so the page is drawn normally afterwards.
    auto* animation = new QPropertyAnimation(fade, "opacity", page_);
    animation->setDuration(150);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    QWidget* shown = page_;
    connect(animation, &QPropertyAnimation::finished, shown,
            [shown] { shown->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    fitWindow();
    Q_EMIT pageChanged();
}

QWidget* MenuBarView::buildPage() {
    // Every connection page's back action returns to the list.
    auto back = [this] { setCurrentPage(MenuBarPage::list()); };
    switch (currentPage_.kind) {
    case MenuBarPage::Kind::list:
        return buildListPage();
    case MenuBarPage::Kind::addConnection:
        return new AddConnectionView(context_, std::nullopt, back, this);
    case MenuBarPage::Kind::editConnection: {
        // The editor opens on the current record; the page's copy serves when it is gone.
        Connection record = *currentPage_.record;
        for (const auto& c : context_->manager->connections())
            if (c.id == record.id) {
                record = c;
                break;
            }
        return new AddConnectionView(context_, record, back, this);
    }
    case MenuBarPage::Kind::connectionInfo: {
        Connection record = *currentPage_.record;
        // Edit from the info page opens the editor with the info page's record, which the editor
        // branch above then swaps for the manager's current copy.
        return new ConnectionInfoView(
            context_, record, context_->manager->stateForConnection(record.id), back,
            [this, record] { setCurrentPage(MenuBarPage::editConnection(record)); }, this);
    }
    }
    // Reached only for a kind outside the four handled above.
    return nullptr;
}

QWidget* MenuBarView::buildListPage() {
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    auto* title = ui::label("Quillhaven", ui::TextStyle::headline, QFont::DemiBold, page);
    header->addWidget(title);
    header->addStretch();
    auto* gear = new QToolButton(page);
    gear->setObjectName("settings");
    gear->setIcon(ui::icon("preferences-system", ui::secondaryColor(this)));
    gear->setIconSize(QSize(16, 16));
    gear->setAccessibleName("Settings");
    gear->setToolTip("Settings");
    gear->setPopupMode(QToolButton::InstantPopup);
    gear->setStyleSheet("QToolButton { border: none; background: transparent; } "
                        "QToolButton::menu-indicator { image: none; width: 0; }");
    auto* menu = new QMenu(gear);
    settings_->addTo(menu);
    gear->setMenu(menu);
    header->addWidget(gear);
    v->addLayout(header);
    v->addWidget(ui::divider(page));

    listSection_ = new QWidget(page);
    listSectionLayout_ = new QVBoxLayout(listSection_);
    listSectionLayout_->setContentsMargins(0, 0, 0, 0);
    listSectionLayout_->setSpacing(0);
    v->addWidget(listSection_);
    // Forgetting what was shown forces rebuildRows to fill the new, empty section even when the
    // connections are unchanged.
    shownConnections_.clear();
    rebuildRows();

    v->addWidget(ui::divider(page));
    auto* add = new QPushButton(ui::icon("list-add", ui::blue()), "Add Connection", page);
    add->setObjectName("addConnection");
    add->setAccessibleName("Add a new connection");
    add->setFont(ui::font(ui::TextStyle::subheadline, QFont::Medium));
    add->setCursor(Qt::PointingHandCursor);
    add->setStyleSheet("QPushButton { text-align: left; border: none; padding: 10px 16px; "
                       "background: transparent; } QPushButton:hover { background: "
                       "rgba(128, 128, 128, 0.12); }");
    connect(add, &QPushButton::clicked, this,
            [this] { setCurrentPage(MenuBarPage::addConnection()); });
    v->addWidget(add);
    v->addWidget(ui::divider(page));
    auto* version = ui::label(QStringLiteral("v" QUILLHAVEN_VERSION), ui::TextStyle::caption2,
                              QFont::Normal, page);
    version->setObjectName("version");
    version->setAlignment(Qt::AlignCenter);
    version->setContentsMargins(0, 6, 0, 6);
    ui::setTextColor(version, ui::tertiaryColor(this));
    v->addWidget(version);
    return page;
}

void MenuBarView::rebuildRows() {
    if (!listSection_) return;
    const auto& list = context_->manager->connections();
    std::vector<std::optional<Connection>> held;
    // One entry per connection, in list order, so it can be compared with shownHeldChanges_.
    for (const auto& c : list) held.push_back(context_->manager->heldChange(c.id));
    if (list == shownConnections_ && held == shownHeldChanges_ &&
        !(list.empty() && listSectionLayout_->isEmpty()))
        return;
    shownConnections_ = list;
    shownHeldChanges_ = held;

    // Rows whose record is unchanged keep their view state (feedback, banner).
    std::map<std::string, ConnectionRowView*> kept;
    for (auto& [id, row] : rows_) {
        auto it =
            std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == id; });
        if (it != list.end() && *it == row->connection() &&
            context_->manager->heldChange(id) == row->heldChange()) {
            // Unparenting keeps a reused row alive while the old scroll area that held it is
            // deleted below.
            row->setParent(nullptr);
            kept[id] = row;
        } else {
            row->hide();
            row->deleteLater();
        }
    }
    rows_.clear();
    // Removes the previous scroll area or empty state; the widgets are deleted later because a
    // sender may be among them.
    while (QLayoutItem* item = listSectionLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }

    if (list.empty()) {
        for (auto& [id, row] : kept) row->deleteLater();
        auto* empty = new QWidget(listSection_);
        empty->setObjectName("emptyState");
        auto* ev = new QVBoxLayout(empty);
        ev->setContentsMargins(16, 28, 16, 28);
        ev->setSpacing(8);
        auto* glyph = new QLabel(empty);
        glyph->setPixmap(ui::icon("network-server", ui::tertiaryColor(this)).pixmap(32, 32));
        glyph->setAlignment(Qt::AlignCenter);
        ev->addWidget(glyph);
        auto* headline = ui::label("No Connections", ui::TextStyle::subheadline, QFont::Medium);
        headline->setAlignment(Qt::AlignCenter);
        ui::setTextColor(headline, ui::secondaryColor(this));
        ev->addWidget(headline);
        auto* hint =
            ui::label("Add a connection to proxy a remote\nSQLite database over Fly.io or SSH.",
                      ui::TextStyle::caption);
        hint->setAlignment(Qt::AlignCenter);
        ui::setTextColor(hint, ui::tertiaryColor(this));
        ev->addWidget(hint);
        empty->setAccessibleName(
            "No connections configured. Add a Fly.io or SSH connection to get started.");
        listSectionLayout_->addWidget(empty);
        return;
    }

    // 320 is an initial cap; it is replaced below once a row height is known.
    auto* scroll = new ui::CappedScrollArea(320, listSection_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* rowsLayout = new QVBoxLayout(content);
    rowsLayout->setContentsMargins(0, 6, 0, 6);
    rowsLayout->setSpacing(2);
    for (const auto& c : list) {
        ConnectionRowView* row;
        if (auto it = kept.find(c.id); it != kept.end()) {
            row = it->second;
            kept.erase(it);
            // A reused row moves into the new scroll content with its view state intact.
            row->setParent(content);
        } else {
            Connection record = c;
            row = new ConnectionRowView(
                context_, c,
                [this, record] { setCurrentPage(MenuBarPage::connectionInfo(record)); },
                context_->manager->stateForConnection(c.id), content);
        }
        rowsLayout->addWidget(row);
        row->show();
        rows_[c.id] = row;
    }
    for (auto& [id, row] : kept) row->deleteLater();
    rowsLayout->addStretch();
    // Ten rows show before the list scrolls, fewer where the screen is too short for them
    // (the header, the add row and the footer take about 160 px).
    if (!rows_.empty()) {
        // Example: a 40 px row with 2 px spacing gives 42, and ten rows give 432 (the 12 is the 6
        // px top and bottom margins). A page cap of 500 gives min(432, 340) = 340. A cap of 250
        // gives 90, which is raised to the three-row floor of 126.
        int rowHeight = rows_.begin()->second->sizeHint().height() + rowsLayout->spacing();
        int tenRows = 10 * rowHeight + 12;
        scroll->setCap(std::max(rowHeight * 3, std::min(tenRows, ui::pageHeightCap(this) - 160)));
    }
    scroll->setWidget(content);
    content->installEventFilter(scroll);
    // Both backgrounds stay transparent so the panel shows through the list.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    listSectionLayout_->addWidget(scroll);
    // The list's height may have changed, so the window is refitted.
    fitWindow();
}

ConnectionRowView* MenuBarView::rowFor(const std::string& id) const {
    // Null for an unknown id, and also while another page is shown, since rows_ is cleared on page
    // changes.
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second;
}

} // namespace quillhaven
