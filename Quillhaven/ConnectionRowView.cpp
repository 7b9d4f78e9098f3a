/*
 * Builds one list row for a connection, plus the pulsing status dot drawn inside it. The row
 * subscribes to the shared ConnectionState and calls refresh on every change; refresh redraws the
 * dot, the toggle button, the accessible name and the error banner. A real status change also
 * decides whether the banner may show. Start, stop, read-only, delete and held-change actions go
 * straight to the context's manager by connection id. Selecting the row (click, Return/Enter/Space
 * or Edit) calls onSelect. A short confirmation floats centred over the row area and clears itself
 * after two seconds.
 */
#include "ConnectionRowView.h"

#include "HeldChangeBanner.h"
#include "Ui.h"
#include "integrations/TablePlusHelper.h"
#include "runtime/ConnectionManager.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRadialGradient>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quillhaven {

// Declared again here so the menu's Copy Connection String action builds the same text as the info
// page.
QString connectionString(const Connection& c); // ConnectionInfoView.cpp

StatusDot::StatusDot(QWidget* parent) : QWidget(parent), pulse_(new QVariantAnimation(this)) {
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Ease in and out over 0.8 s, then back again, forever.
    pulse_->setDuration(1600);
    // The value climbs from 0 to 1 and back to 0 within each 1600 ms loop, so the dot is largest
    // at 800 ms.
    pulse_->setKeyValueAt(0.0, 0.0);
    pulse_->setKeyValueAt(0.5, 1.0);
    pulse_->setKeyValueAt(1.0, 0.0);
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    // A loop count of -1 repeats without end; only setStatus stops it.
    pulse_->setLoopCount(-1);
    // Each animation frame stores the new phase and schedules a repaint, which reads phase_ in
    // paintEvent.
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toDouble();
        update();
    });
}

void StatusDot::setStatus(ConnectionStatus status) {
    status_ = status;
    // Only connecting and reconnecting pulse. The state check means the frequent refresh calls
    // never call start again on a pulse that is already running.
    if (status == ConnectionStatus::connecting || status == ConnectionStatus::reconnecting) {
        if (pulse_->state() != QAbstractAnimation::Running) pulse_->start();
    } else {
        pulse_->stop();
        // Resetting the phase draws the dot at rest right away, rather than frozen at whatever
        // size the last frame left.
        phase_ = 0;
    }
    update();
}

bool StatusDot::isPulsing() const {
    return pulse_->state() == QAbstractAnimation::Running;
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = ui::statusColor(status_);
    // Worked example: at phase 0.5 the scale is 1.15, the radius 4.6 and the opacity 0.8; at phase
    // 1 the radius is 5.2 and the opacity 0.6.
    double scale = 1.0 + 0.3 * phase_;
    painter.setOpacity(1.0 - 0.4 * phase_);
    QPointF centre = QRectF(rect()).center();
    double radius = 4.0 * scale;
    // The glow reaches 3 px past the dot. It holds the colour at half alpha out to the dot's edge
    // (stop 4/7 when the radius is 4), then fades to transparent at its rim.
    QRadialGradient glow(centre, radius + 3);
    QColor halo = color;
    halo.setAlphaF(0.5);
    glow.setColorAt(radius / (radius + 3), halo);
    halo.setAlphaF(0);
    glow.setColorAt(1.0, halo);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, radius + 3, radius + 3);
    // The solid dot is painted over the glow's centre, so only the fading ring of the glow stays
    // visible.
    painter.setBrush(color);
    painter.drawEllipse(centre, radius, radius);
}

// heldChange_ is read once here, so the held-change banner exists only if a change was waiting at
// construction. lastStatus_ starts at the current status, so the first notification is not
// mistaken for a status change.
ConnectionRowView::ConnectionRowView(std::shared_ptr<AppContext> context, Connection connection,
                                     std::function<void()> onSelect,
                                     std::shared_ptr<ConnectionState> state, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), connection_(std::move(connection)),
      heldChange_(context_->manager->heldChange(connection_.id)), onSelect_(std::move(onSelect)),
      state_(std::move(state)), lastStatus_(state_->status()) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The outer column stacks the row area, then the optional held-change banner, then the error
    // banner.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    rowArea_ = new QWidget(this);
    auto* row = new QHBoxLayout(rowArea_);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);

    bool isFly = connection_.type == ConnectionType::fly;
    auto* typeIcon = new QLabel(rowArea_);
    typeIcon->setFixedWidth(14);
    typeIcon->setAlignment(Qt::AlignCenter);
    typeIcon->setPixmap(
        ui::icon(isFly ? "airplane" : "network-wired", ui::secondaryColor(this)).pixmap(12, 12));
    typeIcon->setAccessibleName(isFly ? "Fly.io connection" : "SSH connection");
    row->addWidget(typeIcon);

    dot_ = new StatusDot(rowArea_);
    row->addWidget(dot_);

    auto* details = new QVBoxLayout;
    details->setSpacing(2);
    auto* firstLine = new QHBoxLayout;
    firstLine->setSpacing(4);
    auto* name = new ui::ElidedLabel(QString::fromStdString(connection_.name), rowArea_);
    name->setObjectName("name");
    name->setFont(ui::font(ui::TextStyle::subheadline, QFont::Medium));
    firstLine->addWidget(name);
    // The lock icon is added only for read-only connections, next to the name.
    if (connection_.readOnly) {
        auto* lock = new QLabel(rowArea_);
        lock->setObjectName("readOnlyLock");
        lock->setPixmap(ui::icon("changes-prevent", ui::secondaryColor(this)).pixmap(10, 10));
        firstLine->addWidget(lock);
    }
    firstLine->addStretch(1);
    details->addLayout(firstLine);
    auto* address = ui::label(QStringLiteral("localhost:%1").arg(connection_.localPort),
                              ui::TextStyle::caption);
    ui::setTextColor(address, ui::secondaryColor(this));
    details->addWidget(address);
    row->addLayout(details, 1);

    toggle_ = new QToolButton(rowArea_);
    toggle_->setFixedSize(26, 26);
    toggle_->setIconSize(QSize(12, 12));
    toggle_->setCursor(Qt::PointingHandCursor);
    toggle_->setStyleSheet("QToolButton { border: none; border-radius: 6px; background: "
                           "rgba(128,128,128,0.18); } QToolButton:hover { background: "
                           "rgba(128,128,128,0.30); }");
    // The click is judged against the status at click time, not the icon, so it always asks the
    // manager for the opposite state.
    connect(toggle_, &QToolButton::clicked, this, [this] {
        if (isRunning())
            context_->manager->stopConnection(connection_.id);
        else
            context_->manager->startConnection(connection_.id);
    });
    row->addWidget(toggle_);
    outer->addWidget(rowArea_);

    // The label is a child of rowArea_ but in no layout. placeFeedback positions it by hand so it
    // sits over the row's widgets.
    feedback_ = new QLabel(rowArea_);
    feedback_->setObjectName("contextFeedback");
    feedback_->setFont(ui::font(ui::TextStyle::caption, QFont::Medium));
    feedback_->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; "
                                            "border-radius: 11px; padding: 5px 10px; }")
                                 .arg(ui::green().name()));
    feedback_->hide();

    // The callbacks capture the raw manager pointer and a copy of the id, not this.
    if (heldChange_) {
        auto* holder = new QWidget(this);
        auto* h = new QVBoxLayout(holder);
        h->setContentsMargins(16, 0, 16, 6);
        auto* manager = context_->manager.get();
        std::string id = connection_.id;
        h->addWidget(new HeldChangeBanner(
            connection_, *heldChange_, [manager, id] { manager->acceptHeldChange(id); },
            [manager, id] { manager->rejectHeldChange(id); }, holder));
        outer->addWidget(holder);
    }

    // Starts hidden; only refresh shows it, and only when showErrorBanner_ is set and an error
    // message exists.
    banner_ = new QWidget(this);
    banner_->setObjectName("errorBanner");
    banner_->setAttribute(Qt::WA_StyledBackground);
    banner_->setStyleSheet("QWidget#errorBanner { background: rgba(224, 60, 49, 0.08); }");
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(16, 6, 16, 6);
    bannerRow->setSpacing(6);
    auto* warn = new QLabel(banner_);
    warn->setPixmap(ui::icon("dialog-warning", ui::red()).pixmap(10, 10));
    bannerRow->addWidget(warn, 0, Qt::AlignTop);
    bannerText_ = ui::label({}, ui::TextStyle::caption2);
    bannerText_->setWordWrap(true);
    ui::setTextColor(bannerText_, ui::secondaryColor(this));
    bannerRow->addWidget(bannerText_, 1);
    bannerClose_ = new QToolButton(banner_);
    bannerClose_->setIcon(ui::icon("window-close", ui::tertiaryColor(this)));
    bannerClose_->setIconSize(QSize(8, 8));
    bannerClose_->setAccessibleName("Close");
    ui::makePlain(bannerClose_);
    // Closing clears the flag, so the banner stays hidden until the next status change into error
    // or reconnecting.
    connect(bannerClose_, &QToolButton::clicked, this, [this] { setShowErrorBanner(false); });
    bannerRow->addWidget(bannerClose_, 0, Qt::AlignTop);
    banner_->hide();
    outer->addWidget(banner_);

    // Any status notification that repeats lastStatus_ is ignored, so it cannot reopen a banner
    // the user closed. Every property change still refreshes.
    stateSubscription_ = state_->changed().connect([this](ConnectionState::Property property) {
        if (property == ConnectionState::Property::status && state_->status() != lastStatus_) {
            lastStatus_ = state_->status();
            statusChanged();
        }
        refresh();
    });
    // A row built while already in error shows no banner: showErrorBanner_ starts false and no
    // status change has happened yet.
    refresh();
}

bool ConnectionRowView::isRunning() const {
    return quillhaven::isRunning(state_->status());
}

void ConnectionRowView::refresh() {
    auto status = state_->status();
    dot_->setStatus(status);
    bool running = isRunning();
    toggle_->setIcon(running ? ui::icon("media-playback-stop", ui::red())
                             : ui::icon("media-playback-start", ui::green()));
    toggle_->setAccessibleName(running ? "Stop connection" : "Start connection");
    toggle_->setToolTip(toggle_->accessibleName());
    // The toggle is disabled only while connecting; during reconnecting it stays enabled, so the
    // user can stop the retries.
    toggle_->setEnabled(status != ConnectionStatus::connecting);
    // For example "Prod, SSH, port 5433, status " followed by ui::statusText of the status.
    setAccessibleName(QStringLiteral("%1, %2, port %3, status %4")
                          .arg(QString::fromStdString(connection_.name),
                               connection_.type == ConnectionType::fly ? "Fly.io" : "SSH")
                          .arg(connection_.localPort)
                          .arg(ui::statusText(status)));
    const auto& message = state_->errorMessage();
    // A missing message gives empty text, and the banner hides below.
    bannerText_->setText(message ? QString::fromStdString(*message) : QString());
    // Three lines at most; the rest of a long error stays in the tooltip.
    bannerText_->setMaximumHeight(bannerText_->fontMetrics().lineSpacing() * 3 + 2);
    bannerText_->setToolTip(bannerText_->text());
    banner_->setVisible(showErrorBanner_ && message.has_value());
}

// Entering error or reconnecting turns the banner on; any other new status turns it off.
void ConnectionRowView::statusChanged() {
    // A reconnecting row says why while it tries again.
    auto status = state_->status();
    setShowErrorBanner(status == ConnectionStatus::error ||
                       status == ConnectionStatus::reconnecting);
}

void ConnectionRowView::setShowErrorBanner(bool show) {
    showErrorBanner_ = show;
    refresh();
}

bool ConnectionRowView::isErrorBannerVisible() const {
    return showErrorBanner_ && state_->errorMessage().has_value();
}

// Passing nullopt hides the label without starting a timer.
void ConnectionRowView::setContextFeedback(std::optional<QString> text) {
    contextFeedback_ = std::move(text);
    feedback_->setText(contextFeedback_.value_or(QString()));
    feedback_->setVisible(contextFeedback_.has_value());
    placeFeedback();
    if (contextFeedback_) {
        // Each set bumps the generation, and a timer clears only its own generation. If one text
        // is set at 0 s and another at 1.5 s, the first timer fires at 2 s, sees a newer
        // generation and does nothing; the second clears at 3.5 s.
        int generation = ++feedbackGeneration_;
        // Each confirmation stays 2 seconds after it was set, even when another follows.
        ui::later(this, 2000, [this, generation] {
            if (generation == feedbackGeneration_) setContextFeedback(std::nullopt);
        });
    }
}

// adjustSize comes first so the new text's width is used. For example, a 120 px label over a 400
// px row lands at x = 140. raise keeps it above the row's other children.
void ConnectionRowView::placeFeedback() {
    feedback_->adjustSize();
    feedback_->move((rowArea_->width() - feedback_->width()) / 2,
                    (rowArea_->height() - feedback_->height()) / 2);
    feedback_->raise();
}

// Re-centres the floating confirmation whenever the row's size changes.
void ConnectionRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFeedback();
}

// The menu is rebuilt on each request, so Start/Stop and the read-only label match the state at
// that moment. Actions with this as context stop firing once the row is gone.
QMenu* ConnectionRowView::buildContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    auto* manager = context_->manager.get();
    std::string id = connection_.id;
    if (isRunning())
        menu->addAction(ui::icon("media-playback-stop"), "Stop", this,
                        [manager, id] { manager->stopConnection(id); });
    else
        menu->addAction(ui::icon("media-playback-start"), "Start", this,
                        [manager, id] { manager->startConnection(id); });
    menu->addSeparator();
    menu->addAction(ui::icon("document-edit"), "Edit", this, [this] { onSelect_(); });
    // The TablePlus entry appears only when TablePlus is installed. A false result from
    // addConnection is shown as "Already in TablePlus".
    if (TablePlusHelper::isTablePlusInstalled())
        menu->addAction(ui::icon("go-up"), "Add to TablePlus", this, [this] {
            bool added = TablePlusHelper::addConnection(connection_.name, connection_.localPort,
                                                        connection_.dbPath);
            setContextFeedback(added ? "Added to TablePlus!" : "Already in TablePlus");
        });
    menu->addAction(ui::icon("edit-copy"), "Copy Connection String", this,
                    [this] { ui::copyToClipboard(connectionString(connection_)); });
    menu->addSeparator();
    menu->addAction(ui::icon(connection_.readOnly ? "changes-allow" : "changes-prevent"),
                    connection_.readOnly ? "Disable Read-Only" : "Enable Read-Only", this,
                    [this, manager] {
                        // Sends an edited copy to the manager; this row's own connection_ is left
                        // unchanged.
                        Connection changed = connection_;
                        changed.readOnly = !changed.readOnly;
                        manager->updateConnection(changed);
                    });
    menu->addSeparator();
    auto* remove = menu->addAction(ui::icon("edit-delete", ui::red()), "Delete");
    remove->setObjectName("destructive");
    // Queued, so removeConnection runs only after the menu's triggered handling has returned, not
    // inside it.
    connect(
        remove, &QAction::triggered, this, [manager, id] { manager->removeConnection(id); },
        Qt::QueuedConnection);
    return menu;
}

void ConnectionRowView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = buildContextMenu(this);
    // popup returns at once; the attribute frees the menu when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void ConnectionRowView::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left release inside the row area selects. Releases over the held-change or error
    // banners go to the base class, so clicking the banners does not select.
    if (event->button() == Qt::LeftButton && rowArea_->geometry().contains(event->pos()))
        onSelect_();
    else
        QWidget::mouseReleaseEvent(event);
}

void ConnectionRowView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space)
        onSelect_();
    else if (event->key() == Qt::Key_Menu) {
        QMenu* menu = buildContextMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The Menu key opens the same menu at the row's centre, mapped to screen coordinates.
        menu->popup(mapToGlobal(rect().center()));
    } else
        QWidget::keyPressEvent(event);
}

} // namespace quillhaven
