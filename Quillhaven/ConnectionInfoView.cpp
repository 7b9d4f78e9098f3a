/*
 * Shows one connection's detail page, where it goes and its live status, how to reach it, client
 * and query counts, a notice while a client holds a write, and buttons to start or stop, add to
 * TablePlus, edit or delete. The constructor builds every widget once and keeps pointers only to
 * the parts that change. refresh() recomputes all of those from the shared ConnectionState and
 * from the copy and TablePlus feedback fields. It runs on each state change, once a second while a
 * write is held, and whenever a feedback field is set or cleared. Deleting asks through the
 * context's dialogs, then goes to the manager before onDismiss_ returns to the list.
 */
#include "ConnectionInfoView.h"

#include "HeldChangeBanner.h"
#include "MenuBarView.h"
#include "Ui.h"
#include "integrations/TablePlusHelper.h"
#include "runtime/ConnectionManager.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillhaven {

// Wrapped labels do not ask their layout for their lines' height: they are given the height
// of their text at a card's text width (the panel's, less the page's and the card's margins).
constexpr int cardTextWidth = MenuBarView::panelWidth - 2 * 16 - 2 * 14;

// Used by the command label and by the Copy button, so both always match. Only the local port
// varies: with localPort 5433 it gives "psql -h localhost -p 5433 -U any -d any".
QString connectionString(const Connection& c) {
    return QStringLiteral("psql -h localhost -p %1 -U any -d any").arg(c.localPort);
}

// A Fly.io connection shows its app name, or an empty string without one. Any other type shows
// user@host:port, with missing user or host left empty and the port defaulting to 22. The
// two-string arg fills %1 and %2, which leaves %3 for the following arg(port): user "root", host
// "server" and no port give "root@server:22".
QString targetLine(const Connection& c) {
    if (c.type == ConnectionType::fly) return QString::fromStdString(c.flyApp.value_or(""));
    return QStringLiteral("%1@%2:%3")
        .arg(QString::fromStdString(c.sshUsername.value_or("")),
             QString::fromStdString(c.sshHostname.value_or("")))
        .arg(c.sshPort.value_or(22));
}

namespace {

// A capsule: coloured background, small label.
QWidget* badge(QWidget* parent, const QString& iconName, const QColor& iconColor,
               const QString& text, const QColor& textColor, const QString& background, int padX,
               int padY, QLabel** textOut = nullptr, QLabel** iconOut = nullptr) {
    // The icon label is added even when iconName is empty, so a caller can give it a pixmap later
    // through iconOut, as the status badge does with its dot. textOut and iconOut receive the
    // inner labels only when they are non-null.
    auto* frame = new QWidget(parent);
    // Without this attribute a plain QWidget does not paint the stylesheet background.
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setObjectName("badge");
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(padX, padY, padX, padY);
    row->setSpacing(5);
    auto* glyph = new QLabel(frame);
    if (!iconName.isEmpty()) glyph->setPixmap(ui::icon(iconName, iconColor).pixmap(8, 8));
    row->addWidget(glyph);
    auto* label = ui::label(text, ui::TextStyle::caption2, QFont::Medium, frame);
    ui::setTextColor(label, textColor);
    row->addWidget(label);
    // The radius is half the height of the filled layout, so both ends are round: a size hint 18
    // px high gives 9px. The selector matches only widgets named "badge", so the inner labels keep
    // their own background.
    frame->setStyleSheet(QStringLiteral("QWidget#badge { background: %1; border-radius: %2px; }")
                             .arg(background)
                             .arg((frame->sizeHint().height()) / 2));
    if (textOut) *textOut = label;
    if (iconOut) *iconOut = glyph;
    return frame;
}

// Builds a stylesheet colour from c's RGB with the given alpha between 0 and 1. QColor(255, 0, 0)
// at 0.15 gives "rgba(255, 0, 0, 0.15)".
QString rgba(QColor c, double alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(alpha);
}

// A 7×7 antialiased filled circle on a transparent background, used as the status dot.
QPixmap dotPixmap(const QColor& color) {
    QPixmap pixmap(7, 7);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 7, 7));
    return pixmap;
}

} // namespace

// Every widget that refresh() touches must exist before the final refresh() call at the end.
// tablePlus_ and tablePlusNote_ are the only ones that may stay null.
ConnectionInfoView::ConnectionInfoView(std::shared_ptr<AppContext> context, Connection connection,
                                       std::shared_ptr<ConnectionState> state,
                                       std::function<void()> onDismiss,
                                       std::function<void()> onEdit, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), connection_(std::move(connection)),
      state_(std::move(state)), onDismiss_(std::move(onDismiss)), onEdit_(std::move(onEdit)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Top bar: Back, the centred name, and a twin of Back's width that keeps it centred.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 12, 16, 12);
    auto* back = ui::backButton(this);
    connect(back, &QToolButton::clicked, this, [this] { onDismiss_(); });
    bar->addWidget(back);
    auto* title = new ui::ElidedLabel(QString::fromStdString(connection_.name), this);
    title->setObjectName("title");
    title->setFont(ui::font(ui::TextStyle::headline, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    bar->addWidget(title, 1);
    auto* twin = new QWidget(this);
    twin->setFixedWidth(back->sizeHint().width());
    bar->addWidget(twin);
    page->addLayout(bar);
    page->addWidget(ui::divider(this));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    body->setSpacing(16);
    page->addLayout(body);

    // A synced change to where this connection goes, waiting for the user. Either answer
    // returns to the list, where the row shows the record now in use.
    if (auto held = context_->manager->heldChange(connection_.id)) {
        // The banner appears only when the manager reports a held change for this id. Each answer
        // reaches the manager before onDismiss_ leaves the page.
        auto* manager = context_->manager.get();
        std::string id = connection_.id;
        body->addWidget(new HeldChangeBanner(
            connection_, *held,
            [this, manager, id] {
                manager->acceptHeldChange(id);
                onDismiss_();
            },
            [this, manager, id] {
                manager->rejectHeldChange(id);
                onDismiss_();
            },
            this));
    }

    // Header card.
    {
        auto* card = ui::card(this);
        auto* v = new QVBoxLayout(card);
        v->setContentsMargins(14, 14, 14, 14);
        v->setSpacing(12);
        auto* top = new QHBoxLayout;
        auto* left = new QVBoxLayout;
        left->setSpacing(4);
        auto* target = new ui::ElidedLabel(targetLine(connection_), card);
        target->setObjectName("target");
        target->setFont(ui::font(ui::TextStyle::subheadline, QFont::Medium));
        left->addWidget(target);
        auto* path = new ui::ElidedLabel(QString::fromStdString(connection_.dbPath), card);
        path->setFont(ui::font(ui::TextStyle::caption));
        path->setToolTip(path->text());
        ui::setTextColor(path, ui::secondaryColor(this));
        left->addWidget(path);
        left->addStretch();
        top->addLayout(left, 1);
        auto* right = new QVBoxLayout;
        right->setSpacing(6);
        right->setAlignment(Qt::AlignRight | Qt::AlignTop);
        // Created with no icon, text or colour. refresh() sets the dot, the text and the
        // accessible name, and replaces the stylesheet with the status colour and a fixed 9px
        // radius.
        statusBadge_ = badge(card, {}, {}, {}, palette().color(QPalette::WindowText), "transparent",
                             10, 4, &statusText_, &statusDot_);
        statusText_->setObjectName("statusText");
        right->addWidget(statusBadge_, 0, Qt::AlignRight);
        bool isFly = connection_.type == ConnectionType::fly;
        // A second, fixed badge for the connection type: Fly.io for fly, SSH for every other type.
        right->addWidget(badge(card, isFly ? "airplane" : "network-wired", ui::secondaryColor(this),
                               isFly ? "Fly.io" : "SSH", ui::secondaryColor(this),
                               "rgba(128, 128, 128, 0.18)", 8, 3),
                         0, Qt::AlignRight);
        // The read-only badge exists only when the connection is read-only at construction. It is
        // not updated later.
        if (connection_.readOnly) {
            auto* ro = badge(card, "changes-prevent", ui::orange(), "Read-Only", ui::orange(),
                             rgba(ui::orange(), 0.15), 8, 3);
            ro->setObjectName("badge");
            ro->setAccessibleName("Read-Only");
            right->addWidget(ro, 0, Qt::AlignRight);
        }
        top->addLayout(right);
        v->addLayout(top);
        v->addWidget(ui::divider(card));
        auto* bottom = new QHBoxLayout;
        bottom->setSpacing(6);
        auto* port = ui::label(QStringLiteral("Port %1").arg(connection_.localPort),
                               ui::TextStyle::caption, QFont::Normal, card);
        ui::setTextColor(port, ui::secondaryColor(this));
        bottom->addWidget(port);
        bottom->addStretch();
        // Only SSH connections show an auth method. Key auth reads "Key Auth", and every other
        // method reads "Password".
        if (connection_.type == ConnectionType::ssh) {
            bool key = connection_.sshAuthMethod == SSHAuthMethod::key;
            auto* glyph = new QLabel(card);
            glyph->setPixmap(
                ui::icon(key ? "dialog-password" : "changes-prevent", ui::secondaryColor(this))
                    .pixmap(9, 9));
            bottom->addWidget(glyph);
            auto* auth = ui::label(key ? "Key Auth" : "Password", ui::TextStyle::caption2,
                                   QFont::Normal, card);
            auth->setObjectName("auth");
            ui::setTextColor(auth, ui::secondaryColor(this));
            bottom->addWidget(auth);
        }
        bottom->addStretch(1);
        v->addLayout(bottom);
        // On a line of its own and wrapped: the reason is the part worth reading whole.
        errorText_ = ui::label({}, ui::TextStyle::caption, QFont::Normal, card);
        errorText_->setObjectName("errorText");
        errorText_->setWordWrap(true);
        errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        ui::setTextColor(errorText_, ui::redText(this));
        v->addWidget(errorText_);
        // One line each, the whole text in the tooltip: the page has no room to wrap.
        remoteShell_ = new ui::ElidedLabel(card);
        remoteShell_->setObjectName("remoteShell");
        remoteShell_->setFont(ui::font(ui::TextStyle::caption2));
        ui::setTextColor(remoteShell_, ui::secondaryColor(this));
        v->addWidget(remoteShell_);
        // An empty container. refresh() fills it with one wrapped label per remote shell warning.
        remoteShellWarnings_ = new QWidget(card);
        remoteShellWarnings_->setObjectName("remoteShellWarnings");
        auto* warnings = new QVBoxLayout(remoteShellWarnings_);
        warnings->setContentsMargins(0, 0, 0, 0);
        warnings->setSpacing(2);
        v->addWidget(remoteShellWarnings_);
        body->addWidget(card);
    }

    // How to connect.
    {
        auto* card = ui::card(this);
        auto* v = new QVBoxLayout(card);
        v->setContentsMargins(14, 14, 14, 14);
        v->setSpacing(10);
        auto* head = new QHBoxLayout;
        auto* link = new QLabel(card);
        link->setPixmap(ui::icon("insert-link").pixmap(12, 12));
        head->addWidget(link);
        head->addWidget(ui::label("How to Connect", ui::TextStyle::subheadline, QFont::DemiBold));
        head->addStretch();
        copyButton_ = new QToolButton(card);
        copyButton_->setObjectName("copy");
        copyButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        copyButton_->setFont(ui::font(ui::TextStyle::caption2));
        copyButton_->setIconSize(QSize(10, 10));
        ui::makePlain(copyButton_);
        connect(copyButton_, &QToolButton::clicked, this, [this] { copyConnectionString(); });
        head->addWidget(copyButton_);
        v->addLayout(head);
        v->addWidget(ui::divider(card));
        // The values use the system fixed-width font at the caption's point size.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(ui::font(ui::TextStyle::caption).pointSizeF());
        auto* lines = new QVBoxLayout;
        lines->setSpacing(6);
        // Every value except the port is a constant, matching the psql command from
        // connectionString.
        const std::pair<const char*, QString> parameters[] = {
            {"Host", "localhost"},
            {"Port", QString::number(connection_.localPort)},
            {"User", "any"},
            {"Password", "any"},
            {"Database", "any"}};
        for (const auto& [name, value] : parameters) {
            auto* line = new QHBoxLayout;
            auto* l = ui::label(name, ui::TextStyle::caption, QFont::Normal, card);
            // A fixed width for the names lines their values up in one column.
            l->setFixedWidth(72);
            ui::setTextColor(l, ui::secondaryColor(this));
            line->addWidget(l);
            auto* val = new QLabel(value, card);
            val->setFont(mono);
            val->setTextInteractionFlags(Qt::TextSelectableByMouse);
            line->addWidget(val, 1);
            lines->addLayout(line);
        }
        v->addLayout(lines);
        v->addWidget(ui::divider(card));
        auto* command = new QLabel(connectionString(connection_), card);
        command->setObjectName("connectionString");
        QFont small = mono;
        // The command is half a point smaller than the values above it.
        small.setPointSizeF(mono.pointSizeF() - 0.5);
        command->setFont(small);
        command->setTextInteractionFlags(Qt::TextSelectableByMouse);
        command->setContentsMargins(0, 2, 0, 2);
        ui::setTextColor(command, ui::secondaryColor(this));
        v->addWidget(command);
        body->addWidget(card);
    }

    // Statistics.
    {
        auto* card = ui::card(this);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(0, 12, 0, 12);
        row->setSpacing(0);
        // Builds one centred column: icon, caption, and a large value label. It writes that label
        // into the value reference, which is why setObjectName can only follow the call.
        auto item = [&](const QString& iconName, const QString& name, QLabel*& value) {
            auto* v = new QVBoxLayout;
            v->setSpacing(4);
            v->setAlignment(Qt::AlignCenter);
            auto* labelRow = new QHBoxLayout;
            labelRow->setAlignment(Qt::AlignCenter);
            auto* glyph = new QLabel(card);
            glyph->setPixmap(ui::icon(iconName, ui::secondaryColor(this)).pixmap(10, 10));
            labelRow->addWidget(glyph);
            auto* l = ui::label(name, ui::TextStyle::caption2, QFont::Normal, card);
            ui::setTextColor(l, ui::secondaryColor(this));
            labelRow->addWidget(l);
            v->addLayout(labelRow);
            // Shows "0" until the refresh() at the end of the constructor.
            value = ui::label("0", ui::TextStyle::title2, QFont::DemiBold, card);
            value->setAlignment(Qt::AlignCenter);
            v->addWidget(value);
            row->addLayout(v, 1);
        };
        item("system-users", "Clients", clients_);
        clients_->setObjectName("clients");
        row->addWidget(ui::verticalDivider(32, card));
        item("view-refresh", "Queries", queries_);
        queries_->setObjectName("queries");
        body->addWidget(card);
        // Every other writer of the file, the application that owns it included, waits for it.
        writeHeld_ = ui::label(QString(), ui::TextStyle::caption, QFont::Normal, this);
        writeHeld_->setObjectName("writeHeld");
        writeHeld_->setAlignment(Qt::AlignCenter);
        writeHeld_->setWordWrap(true);
        ui::setTextColor(writeHeld_, ui::orangeText(this));
        writeHeld_->hide();
        body->addWidget(writeHeld_);
        // While a write is held, this timer calls refresh() each second so the elapsed seconds in
        // the notice count up. refresh() starts and stops it.
        writeHeldTicker_ = new QTimer(this);
        writeHeldTicker_->setInterval(1000);
        connect(writeHeldTicker_, &QTimer::timeout, this, [this] { refresh(); });
    }

    // Actions.
    {
        auto* v = new QVBoxLayout;
        v->setSpacing(8);
        startStop_ = new QPushButton(this);
        startStop_->setObjectName("startStop");
        startStop_->setFont(ui::font(ui::TextStyle::subheadline, QFont::Medium));
        startStop_->setCursor(Qt::PointingHandCursor);
        // The choice is made when the button is clicked. The button's text changes only when the
        // manager's state change comes back through refresh().
        connect(startStop_, &QPushButton::clicked, this, [this] {
            if (isRunning())
                context_->manager->stopConnection(connection_.id);
            else
                context_->manager->startConnection(connection_.id);
        });
        v->addWidget(startStop_);
        // The TablePlus check runs once, here. If TablePlus is not installed, its button and note
        // are never created, and refresh() skips them.
        if (TablePlusHelper::isTablePlusInstalled()) {
            tablePlus_ = new QPushButton(this);
            tablePlus_->setObjectName("tablePlus");
            tablePlus_->setFont(ui::font(ui::TextStyle::subheadline));
            connect(tablePlus_, &QPushButton::clicked, this, [this] { addToTablePlus(); });
            v->addWidget(tablePlus_);
            tablePlusNote_ = ui::label(
                "TablePlus is running — you may need to restart it to see the new connection.",
                ui::TextStyle::caption2, QFont::Normal, this);
            tablePlusNote_->setObjectName("tablePlusNote");
            tablePlusNote_->setWordWrap(true);
            tablePlusNote_->setAlignment(Qt::AlignCenter);
            ui::setTextColor(tablePlusNote_, ui::secondaryColor(this));
            v->addWidget(tablePlusNote_);
        }
        auto* pair = new QHBoxLayout;
        pair->setSpacing(8);
        // Editing is left entirely to onEdit_.
        auto* edit = new QPushButton(ui::icon("document-edit"), "Edit", this);
        edit->setObjectName("edit");
        edit->setFont(ui::font(ui::TextStyle::subheadline));
        connect(edit, &QPushButton::clicked, this, [this] { onEdit_(); });
        auto* remove = new QPushButton(ui::icon("edit-delete", ui::redText(this)), "Delete", this);
        remove->setObjectName("delete");
        remove->setFont(ui::font(ui::TextStyle::subheadline));
        ui::setTextColor(remove, ui::redText(this));
        connect(remove, &QPushButton::clicked, this, [this] { confirmDelete(); });
        pair->addWidget(edit, 1);
        pair->addWidget(remove, 1);
        v->addLayout(pair);
        body->addLayout(v);
    }
    body->addStretch();

    // The subscription lives in stateSubscription_ and refreshes on each change, ignoring the
    // argument. The direct call fills the page with the current state before any change arrives.
    stateSubscription_ = state_->changed().connect([this](auto) { refresh(); });
    refresh();
}

// Decided from the state's current status alone, through the free isRunning function.
bool ConnectionInfoView::isRunning() const {
    return quillhaven::isRunning(state_->status());
}

// Recomputes every changing widget from scratch, so it can be called from any trigger and any
// number of times.
void ConnectionInfoView::refresh() {
    auto status = state_->status();
    QColor color = ui::statusColor(status);
    statusDot_->setPixmap(dotPixmap(color));
    statusText_->setText(ui::statusText(status));
    statusBadge_->setAccessibleName("Status: " + ui::statusText(status));
    // The badge background is the status colour at 12% opacity.
    statusBadge_->setStyleSheet(
        QStringLiteral("QWidget#badge { background: %1; border-radius: 9px; }")
            .arg(rgba(color, 0.12)));
    const auto& message = state_->errorMessage();
    // The message shows only when it exists and the status is error or reconnecting. Otherwise the
    // label is cleared, hidden and given a minimum height of 0, so it leaves no gap.
    bool showError =
        message && (status == ConnectionStatus::error || status == ConnectionStatus::reconnecting);
    errorText_->setText(showError ? QString::fromStdString(*message) : QString());
    errorText_->setToolTip(errorText_->text());
    errorText_->setVisible(showError);
    // A wrapped label does not ask its layout for its lines' height: give it the height of
    // the text at the card's width (the panel's, less the page's and the card's margins).
    errorText_->setMinimumHeight(showError ? errorText_->heightForWidth(cardTextWidth) : 0);
    // Which sqlite3 a running connection uses, and what on the server weakens or stops it.
    const auto& shell = state_->remoteShell();
    // Remote shell details appear only while the connection is connected.
    bool showShell = shell && status == ConnectionStatus::connected;
    if (showShell) {
        // An empty version string is shown as "(version unknown)".
        QString version = shell->version.empty() ? QStringLiteral("(version unknown)")
                                                 : QString::fromStdString(shell->version);
        remoteShell_->setText(QStringLiteral("sqlite3 %1 · %2 · -safe %3")
                                  .arg(version, QString::fromStdString(shell->sqlitePath),
                                       shell->safeMode ? "on" : "off"));
        remoteShell_->setToolTip(remoteShell_->text());
        QStringList warnings;
        for (const auto& warning : shell->warnings)
            warnings << QStringLiteral("⚠ ") + QString::fromStdString(warning);
        // The labels are rebuilt only when the warning list differs from the one shown. Refreshes
        // with the same warnings, such as the once-a-second ticker, leave the existing labels in
        // place.
        if (warnings != shownWarnings_) {
            shownWarnings_ = warnings;
            // Deleting an old label also removes it from the container's layout.
            for (auto* old : remoteShellWarnings_->findChildren<QLabel*>()) delete old;
            for (const auto& text : warnings) {
                // Wrapped, each as tall as its lines at the card's width (see errorText_).
                auto* line =
                    ui::label(text, ui::TextStyle::caption2, QFont::Normal, remoteShellWarnings_);
                line->setWordWrap(true);
                // The same height rule as errorText_: the label is as tall as its text wrapped at
                // cardTextWidth.
                line->setMinimumHeight(line->heightForWidth(cardTextWidth));
                ui::setTextColor(line, ui::orangeText(this));
                remoteShellWarnings_->layout()->addWidget(line);
            }
        }
    }
    remoteShell_->setVisible(showShell);
    // showShell comes first, so shell is dereferenced only when it is non-null.
    remoteShellWarnings_->setVisible(showShell && !shell->warnings.empty());
    clients_->setText(QString::number(state_->connectedClients()));
    queries_->setText(QString::number(state_->queryCount()));
    const auto& since = state_->writeHeldSince();
    // Whole seconds since the write started, truncated, or -1 when no write is held. A write that
    // began 3.7 s ago reads 3.
    long held = since ? static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - *since)
                                              .count())
                      : -1;
    // A write of a moment is no news; one that lasts keeps the other writers waiting.
    writeHeld_->setText(QStringLiteral("A client holds a write transaction (%1 s)").arg(held));
    // Hidden during the first second (held is 0) and when no write is held (held is -1).
    writeHeld_->setVisible(held >= 1);
    // The ticker runs for the whole time a write is held, including that first hidden second, so
    // the notice appears as soon as held reaches 1. It stops when the write ends.
    if (since && !writeHeldTicker_->isActive()) writeHeldTicker_->start();
    if (!since) writeHeldTicker_->stop();

    bool running = isRunning();
    startStop_->setText(running ? "Stop Connection" : "Start Connection");
    startStop_->setIcon(
        ui::icon(running ? "media-playback-stop" : "media-playback-start", Qt::white));
    // Red while running, the palette highlight otherwise. The disabled look uses the same tint at
    // 45% opacity.
    QColor tint = running ? ui::red() : palette().color(QPalette::Highlight);
    startStop_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: "
                       "6px; padding: 8px; } QPushButton:disabled { background: %2; }")
            .arg(tint.name(), rgba(tint, 0.45)));
    // Disabled only while connecting, so start and stop cannot be pressed mid-connect.
    startStop_->setEnabled(status != ConnectionStatus::connecting);

    // copyFeedback_ switches the button to a green "Copied" with a check icon. When it clears, the
    // button returns to a blue "Copy".
    copyButton_->setText(copyFeedback_ ? "Copied" : "Copy");
    QColor copyColor = copyFeedback_ ? ui::green() : ui::blue();
    copyButton_->setIcon(ui::icon(copyFeedback_ ? "object-select" : "edit-copy", copyColor));
    ui::setTextColor(copyButton_, copyColor);

    if (tablePlus_) {
        if (!tablePlusFeedback_) {
            tablePlus_->setText("Add to TablePlus");
            tablePlus_->setIcon(ui::icon("go-up", ui::blue()));
            ui::setTextColor(tablePlus_, palette().color(QPalette::ButtonText));
        } else {
            // Success is recognised by the exact text "Added!", which addToTablePlus sets. Any
            // other feedback is shown in the secondary colour with an information icon.
            bool added = *tablePlusFeedback_ == "Added!";
            tablePlus_->setText(*tablePlusFeedback_);
            tablePlus_->setIcon(ui::icon(added ? "object-select" : "dialog-information",
                                         added ? ui::green() : ui::secondaryColor(this)));
            ui::setTextColor(tablePlus_, added ? ui::green() : ui::secondaryColor(this));
        }
        // The restart hint appears only if TablePlus was already running when the connection was
        // added and the add succeeded.
        tablePlusNote_->setVisible(tablePlusWasRunning_ && tablePlusFeedback_ == "Added!");
    }
}

// Copies the command, shows "Copied" at once, and schedules a reset of the feedback after 1.5 s.
void ConnectionInfoView::copyConnectionString() {
    ui::copyToClipboard(connectionString(connection_));
    copyFeedback_ = true;
    refresh();
    ui::later(this, 1500, [this] {
        copyFeedback_ = false;
        refresh();
    });
}

// TablePlus's running state is read before adding, for the restart hint. A false result from
// addConnection is shown as "Already exists".
void ConnectionInfoView::addToTablePlus() {
    tablePlusWasRunning_ = TablePlusHelper::isTablePlusRunning();
    bool added =
        TablePlusHelper::addConnection(connection_.name, connection_.localPort, connection_.dbPath);
    tablePlusFeedback_ = added ? "Added!" : "Already exists";
    // Each click gets a new generation number, so only the latest click's timer clears the
    // feedback. With clicks at 0 s and 1.5 s the generation is 2. The first timer fires at 2 s,
    // sees 1 ≠ 2 and returns, and the second clears at 3.5 s.
    int generation = ++tablePlusGeneration_;
    refresh();
    ui::later(this, 2000, [this, generation] {
        if (generation != tablePlusGeneration_) return;
        tablePlusFeedback_.reset();
        tablePlusWasRunning_ = false;
        refresh();
    });
}

// Asks through context_->dialogs, so tests can answer without a window. A refusal returns with
// nothing changed.
void ConnectionInfoView::confirmDelete() {
    QString name = QString::fromStdString(connection_.name);
    if (!context_->dialogs.confirmDelete(this, "Delete Connection",
                                         "Are you sure you want to delete \"" + name +
                                             "\"? This cannot be undone."))
        return;
    // The connection is removed before onDismiss_ returns to the list.
    context_->manager->removeConnection(connection_.id);
    onDismiss_();
}

} // namespace quillhaven
