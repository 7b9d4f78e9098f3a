/*
 * Builds and drives the form that adds a new connection or edits an existing one. The constructor
 * builds every widget, fills them from the record, sets which rows show and refreshes the buttons,
 * in that order, and later steps depend on earlier ones. Most edits end in updateState, which
 * recomputes validity, warnings and the test banner from the widgets and a few flags: testStatus_,
 * saving_, showValidationErrors_ and sshKeyData_. Keyring reads, connection tests and secret
 * writes run through runInBackground, and their results come back to callbacks that update the
 * same state. Segmented is a row of exclusive checkable buttons that reports the chosen position,
 * and the form helpers trim text, parse ports and strip non-digits.
 */
#include "AddConnectionView.h"

#include "KeyFiles.h"
#include "Ui.h"
#include "runtime/ConnectionForm.h"
#include "runtime/ConnectionManager.h"
#include "runtime/ConnectionTester.h"
#include "secrets/KeychainHelper.h"
#include "support/Files.h"
#include "support/Logger.h"
#include "support/UUID.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

namespace quillhaven {

// ---------------------------------------------------------------------------------------
// Form values

namespace form {

// Strips only tabs and Unicode space separators from both ends, so newlines and other control
// characters stay. For example, "\t name \n" gives "name \n", because the trailing '\n' stops the
// backward scan.
QString trimmed(const QString& text) {
    auto isSpace = [](QChar c) {
        return c == QChar('\t') || c.category() == QChar::Separator_Space;
    };
    qsizetype begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// Accepts an optional sign followed by ASCII digits only. "+80" gives 80 and "-0" gives 0, while
// "", "+", "8 0", "-5" and "70000" give nullopt.
std::optional<std::uint16_t> parsePort(const QString& text) {
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == QChar('+') || text[at] == QChar('-'))) {
        negative = text[at] == QChar('-');
        ++at;
    }
    // An empty text or a lone sign has no digits.
    if (at == text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (; at < text.size(); ++at) {
        QChar c = text[at];
        // Only ASCII '0' to '9' pass here, although numericOnly keeps any character Qt counts as a
        // number.
        if (c < QChar('0') || c > QChar('9')) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c.unicode() - '0');
        // The check runs after every digit, so value stays at most 65535 * 10 + 9 and cannot
        // overflow 32 bits. "70000" is rejected at its fifth digit.
        if (value > 65535) return std::nullopt;
    }
    // A minus sign is tolerated only on zero.
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A local port must parse and lie between 1024 and 65535. "80" parses but fails, and an empty
// field fails.
bool isPortValid(const QString& text) {
    auto port = parsePort(text);
    return port && *port >= 1024;
}

// Drops signs, letters and spaces. "22a" becomes "22" and "-1" becomes "1". The result can still
// fail parsePort, because QChar::isNumber also keeps non-ASCII numerals.
QString numericOnly(const QString& text) {
    QString kept;
    for (QChar c : text)
        if (c.isNumber()) kept += c;
    return kept;
}

} // namespace form

// ---------------------------------------------------------------------------------------
// Segmented picker

Segmented::Segmented(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    // Zero margins and zero spacing make the buttons touch, so together they read as one control.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < labels.size(); ++i) {
        auto* b = new QPushButton(labels[i], this);
        b->setCheckable(true);
        b->setFont(ui::font(ui::TextStyle::caption, QFont::Medium));
        // The first button gets left rounded corners and the last gets right ones. With a single
        // label, only the left corners are rounded, because the i == 0 branch wins.
        QString radius =
            i == 0 ? "border-top-left-radius: 6px; border-bottom-left-radius: 6px;"
                   : (i == labels.size() - 1
                          ? "border-top-right-radius: 6px; border-bottom-right-radius: 6px;"
                          : "");
        b->setStyleSheet("QPushButton { padding: 4px 8px; border: 1px solid palette(mid); " +
                         radius +
                         " background: palette(button); } QPushButton:checked { background: "
                         "palette(highlight); color: palette(highlighted-text); } "
                         "QPushButton:disabled { color: palette(mid); }");
        // The button's id is its position, which is the number that index_, setIndex and changed
        // all use.
        group->addButton(b, i);
        row->addWidget(b, 1);
        buttons_ << b;
    }
    // The first segment starts checked without emitting changed.
    buttons_.first()->setChecked(true);
    // idClicked fires only on user clicks. Clicking the segment that is already chosen emits
    // nothing.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        if (id == index_) return;
        index_ = id;
        Q_EMIT changed(id);
    });
}

// An out-of-range index is ignored. The button is checked even when the index is unchanged, but
// changed is emitted only on a real change, as with a click.
void Segmented::setIndex(int index) {
    if (index < 0 || index >= buttons_.size()) return;
    buttons_[index]->setChecked(true);
    if (index == index_) return;
    index_ = index;
    Q_EMIT changed(index);
}

// QList::value returns nullptr for an out-of-range position.
QPushButton* Segmented::segment(int i) const {
    return buttons_.value(i);
}

// ---------------------------------------------------------------------------------------
// The form

namespace {

// Shown instead of what the keyring's D-Bus service said, which helps no one.
const QString keyringUnavailableText =
    QStringLiteral("The desktop keyring is unavailable, so a password or key cannot be stored. "
                   "Choose Key File (read from its file at each start) or Agent (the running "
                   "ssh-agent): neither needs the keyring.");

// A caption label painted in the secondary text colour, used above every field.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* l = ui::label(text, ui::TextStyle::caption, QFont::Normal, parent);
    ui::setTextColor(l, ui::secondaryColor(parent));
    return l;
}

// The pool and timeout fields of the Advanced section, in screen order.
struct SettingRow {
    // Text shown in the grid's first column.
    const char* caption;
    // Name used by settingFieldError when this row's value is out of range.
    const char* errorLabel;
    // Object name given to the row's line edit.
    const char* objectName;
    // Unit shown in the grid's third column.
    const char* unit;
    // Refers to limits defined elsewhere. It supplies the min, max and default used by the
    // tooltip, the placeholder and parsing.
    const SettingLimits& limits;
    // Chooses which optional member of Connection this row reads and writes. This lets
    // populateFields and attemptSave loop over the rows instead of naming each field.
    std::optional<std::uint32_t> Connection::*field;
};

// Built once, on the first call. The position of each row matches its index into settings_.
const std::array<SettingRow, 4>& settingRows() {
    static const std::array<SettingRow, 4> rows{{
        {"Pool Size", "Pool size", "poolSize", "shells", poolSizeLimits, &Connection::poolSize},
        {"Statement Timeout", "Statement timeout", "statementTimeout", "s", statementTimeoutLimits,
         &Connection::statementTimeoutSeconds},
        {"Busy Timeout", "Busy timeout", "busyTimeout", "s", busyTimeoutLimits,
         &Connection::busyTimeoutSeconds},
        {"Idle in Transaction", "Idle-in-transaction timeout", "idleInTransactionTimeout", "s",
         idleInTransactionTimeoutLimits, &Connection::idleInTransactionTimeoutSeconds},
    }};
    return rows;
}

bool isLoopback(const QString& address) {
    return address.isEmpty() || address == "127.0.0.1" || address == "::1" ||
           address == "localhost";
}

} // namespace

// The calls must run in this order. buildForm creates the widgets the others dereference,
// populateFields sets the pickers before updateVisibility reads them, and updateState runs last so
// the buttons reflect the filled fields.
AddConnectionView::AddConnectionView(std::shared_ptr<AppContext> context,
                                     std::optional<Connection> connection,
                                     std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), connection_(std::move(connection)),
      onDismiss_(std::move(onDismiss)) {
    buildForm();
    populateFields();
    updateVisibility();
    updateState();
    // The keyring may take a while to answer, or not be there at all.
    runInBackground<bool>(
        this, [] { return KeychainHelper::isAvailable(); },
        [this](bool available) {
            // The keyring notice can appear only once this answer arrives.
            keyringAvailable_ = available;
            updateVisibility();
        });
}

// Wraps a caption and a line edit in a box appended to layout. It wires textChanged to updateState
// so that Save and Test follow every change, typed or set by code.
QLineEdit* AddConnectionView::addField(QVBoxLayout* layout, const QString& captionText,
                                       const QString& placeholder, const QString& objectName) {
    auto* box = new QVBoxLayout;
    box->setSpacing(4);
    box->addWidget(caption(captionText, this));
    auto* field = new QLineEdit(this);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(captionText);
    box->addWidget(field);
    layout->addLayout(box);
    connect(field, &QLineEdit::textChanged, this, [this] { updateState(); });
    return field;
}

void AddConnectionView::buildForm() {
    // Editing changes the title, the save button's text and whether the type can be changed.
    bool editing = connection_.has_value();
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Navigation bar.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 12, 16, 12);
    auto* back = ui::backButton(this);
    // Dismisses at once. Unsaved edits are dropped without asking.
    connect(back, &QToolButton::clicked, this, [this] { onDismiss_(); });
    bar->addWidget(back);
    bar->addStretch();
    auto* title = ui::label(editing ? "Edit Connection" : "Add Connection", ui::TextStyle::headline,
                            QFont::DemiBold, this);
    title->setObjectName("title");
    bar->addWidget(title);
    bar->addStretch();
    saveButton_ = new QPushButton(editing ? "Save" : "Add", this);
    saveButton_->setObjectName("save");
    saveButton_->setFont(ui::font(ui::TextStyle::subheadline, QFont::Medium));
    saveButton_->setFlat(true);
    saveButton_->setCursor(Qt::PointingHandCursor);
    saveButton_->setStyleSheet("QPushButton { border: none; padding: 0; }");
    // Giving Save at least the back button's width keeps the title centred between the two equal
    // stretches.
    saveButton_->setMinimumWidth(back->sizeHint().width());
    connect(saveButton_, &QPushButton::clicked, this, [this] { attemptSave(); });
    bar->addWidget(saveButton_);
    page->addLayout(bar);
    page->addWidget(ui::divider(this));

    // The fields scroll: with the advanced settings open they outgrow a small screen.
    scroll_ = new ui::CappedScrollArea(ui::pageHeightCap(this), this);
    auto* content = new QWidget(scroll_);
    content->setAutoFillBackground(false);
    scroll_->setWidget(content);
    // Routes the content widget's events to the scroll area's event filter.
    content->installEventFilter(scroll_);
    page->addWidget(scroll_, 1);

    // The widgets below are parented to this view so that lookups by name find them.
    auto* fields = new QVBoxLayout(content);
    fields->setContentsMargins(16, 16, 16, 16);
    fields->setSpacing(12);

    {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        box->addWidget(caption("Connection Type", this));
        // Index 0 means SSH and index 1 means Fly.io. updateVisibility, isFormValid, isTestable,
        // attemptSave and runConnectionTest all test typePicker_->index() against these numbers.
        typePicker_ = new Segmented({"SSH", "Fly.io"}, this);
        typePicker_->setObjectName("typePicker");
        // Once a connection exists, its type is fixed.
        typePicker_->setEnabled(!editing);
        connect(typePicker_, &Segmented::changed, this, [this] {
            // A verdict about the other type's target no longer applies, so the status returns to
            // idle whatever it was.
            setTestStatus(TestStatus::idle, {});
            updateVisibility();
            updateState();
        });
        box->addWidget(typePicker_);
        fields->addLayout(box);
    }
    name_ = addField(fields, "Name", "Production DB", "name");

    flyFields_ = new QWidget(this);
    {
        auto* v = new QVBoxLayout(flyFields_);
        v->setContentsMargins(0, 0, 0, 0);
        flyApp_ = addField(v, "Fly.io App", "my-fly-app", "flyApp");
    }
    fields->addWidget(flyFields_);

    sshFields_ = new QWidget(this);
    {
        auto* v = new QVBoxLayout(sshFields_);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(12);
        sshHostname_ = addField(v, "Hostname", "db.example.com", "sshHostname");
        sshPort_ = addField(v, "SSH Port", "22", "sshPort");
        // Starts at the usual SSH port. isFormValid rejects an empty SSH port.
        sshPort_->setText("22");
        sshUsername_ = addField(v, "Username", "root", "sshUsername");
        auto* auth = new QVBoxLayout;
        auth->setSpacing(4);
        auth->addWidget(caption("Authentication", this));
        // The order must match the Auth enum, because auth() casts the checked position to it.
        // populateFields also writes 1 for the stored key.
        authPicker_ = new Segmented({"Password", "SSH Key", "Key File", "Agent"}, this);
        authPicker_->setObjectName("authPicker");
        connect(authPicker_, &Segmented::changed, this, [this] {
            updateVisibility();
            updateState();
        });
        auth->addWidget(authPicker_);
        keyringNotice_ =
            ui::label(keyringUnavailableText, ui::TextStyle::caption2, QFont::Normal, this);
        keyringNotice_->setObjectName("keyringNotice");
        keyringNotice_->setWordWrap(true);
        ui::setTextColor(keyringNotice_, ui::redText(this));
        // Stays hidden until the background keyring check reports that the keyring is unavailable.
        keyringNotice_->hide();
        auth->addWidget(keyringNotice_);
        v->addLayout(auth);

        passwordRow_ = new QWidget(this);
        auto* pv = new QVBoxLayout(passwordRow_);
        pv->setContentsMargins(0, 0, 0, 0);
        sshPassword_ = addField(pv, "Password", "Enter password", "sshPassword");
        sshPassword_->setEchoMode(QLineEdit::Password);
        v->addWidget(passwordRow_);

        keyRow_ = new QWidget(this);
        auto* kv = new QVBoxLayout(keyRow_);
        kv->setContentsMargins(0, 0, 0, 0);
        kv->setSpacing(4);
        kv->addWidget(caption("SSH Key", this));
        auto* keyLine = new QHBoxLayout;
        keyLine->setSpacing(8);
        sshKeyPath_ = new QLineEdit(this);
        sshKeyPath_->setObjectName("sshKeyPath");
        // Read-only so the shown path always matches the bytes in sshKeyData_, which only
        // browseForSSHKey sets together.
        sshKeyPath_->setReadOnly(true);
        sshKeyPath_->setPlaceholderText("~/.ssh/id_rsa");
        keyLine->addWidget(sshKeyPath_, 1);
        auto* browse = new QPushButton("Browse", this);
        browse->setObjectName("browse");
        browse->setFont(ui::font(ui::TextStyle::caption));
        connect(browse, &QPushButton::clicked, this, [this] { browseForSSHKey(); });
        keyLine->addWidget(browse);
        kv->addLayout(keyLine);
        keyLoaded_ = new QLabel(this);
        keyLoaded_->setObjectName("keyLoaded");
        // updateState shows this only while sshKeyData_ holds key bytes.
        keyLoaded_->setText(QStringLiteral("✓ Key loaded"));
        keyLoaded_->setFont(ui::font(ui::TextStyle::caption2));
        ui::setTextColor(keyLoaded_, ui::green());
        kv->addWidget(keyLoaded_);
        v->addWidget(keyRow_);

        identityRow_ = new QWidget(this);
        auto* iv = new QVBoxLayout(identityRow_);
        iv->setContentsMargins(0, 0, 0, 0);
        iv->setSpacing(4);
        iv->addWidget(caption("Key File (read at each start)", this));
        auto* identityLine = new QHBoxLayout;
        identityLine->setSpacing(8);
        sshIdentityFile_ = new QLineEdit(this);
        sshIdentityFile_->setObjectName("sshIdentityFile");
        sshIdentityFile_->setPlaceholderText("~/.ssh/id_ed25519");
        sshIdentityFile_->setAccessibleName("Key File");
        // textChanged also fires when populateFields fills the field. textEdited fires only for
        // typing, so loading a record keeps the verdict.
        connect(sshIdentityFile_, &QLineEdit::textChanged, this, [this] { updateState(); });
        connect(sshIdentityFile_, &QLineEdit::textEdited, this, [this] { forgetTestResult(); });
        identityLine->addWidget(sshIdentityFile_, 1);
        auto* browseIdentity = new QPushButton("Browse", this);
        browseIdentity->setObjectName("browseIdentity");
        browseIdentity->setFont(ui::font(ui::TextStyle::caption));
        // Setting the text from code does not fire textEdited, so the verdict is cleared
        // explicitly.
        connect(browseIdentity, &QPushButton::clicked, this, [this] {
            QString path = context_->dialogs.chooseKeyFile(this);
            if (path.isEmpty()) return;
            sshIdentityFile_->setText(path);
            forgetTestResult();
        });
        identityLine->addWidget(browseIdentity);
        iv->addLayout(identityLine);
        auto* identityNote =
            ui::label("Kept as a path: the key is read from the file at each start and never "
                      "stored. It must have no passphrase.",
                      ui::TextStyle::caption2, QFont::Normal, this);
        identityNote->setWordWrap(true);
        ui::setTextColor(identityNote, ui::secondaryColor(this));
        iv->addWidget(identityNote);
        v->addWidget(identityRow_);

        agentNote_ = ui::label("Logs in with the keys of the running ssh-agent (SSH_AUTH_SOCK); "
                               "nothing is stored.",
                               ui::TextStyle::caption2, QFont::Normal, this);
        agentNote_->setObjectName("agentNote");
        agentNote_->setWordWrap(true);
        ui::setTextColor(agentNote_, ui::secondaryColor(this));
        v->addWidget(agentNote_);
        // Not among the target fields that clear a verdict, and not compared by targetChanged.
        sshRemoteSqlite_ =
            addField(v, "sqlite3 Path on Server", "As the login shell finds it", "sshRemoteSqlite");
    }
    fields->addWidget(sshFields_);

    dbPath_ = addField(fields, "Database Path", "/data/sqlite.db", "dbPath");

    {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        box->addWidget(caption("Local Port", this));
        auto* row = new QHBoxLayout;
        localPort_ = new QLineEdit(this);
        localPort_->setObjectName("localPort");
        localPort_->setPlaceholderText("5432");
        localPort_->setAccessibleName("Local Port");
        connect(localPort_, &QLineEdit::textChanged, this, [this] { updateState(); });
        row->addWidget(localPort_, 1);
        portWarning_ = new QLabel(this);
        portWarning_->setObjectName("portWarning");
        // updateState shows this only after a save attempt, while the local port is invalid.
        portWarning_->setPixmap(ui::icon("dialog-warning", ui::yellow()).pixmap(14, 14));
        portWarning_->setToolTip("Port must be between 1024 and 65535");
        row->addWidget(portWarning_);
        box->addLayout(row);
        fields->addLayout(box);
    }
    // Letters typed into a port field go away at once.
    for (QLineEdit* port : {sshPort_, localPort_})
        connect(port, &QLineEdit::textEdited, this, [port](const QString& text) {
            QString kept = form::numericOnly(text);
            if (kept != text) port->setText(kept);
        });

    {
        auto* box = new QVBoxLayout;
        box->setSpacing(6);
        readOnly_ = new QCheckBox("Read-Only Mode", this);
        readOnly_->setObjectName("readOnly");
        readOnly_->setIcon(ui::icon("changes-prevent", ui::secondaryColor(this)));
        box->addWidget(readOnly_);
        auto* explanation = ui::label(
            "When enabled, only SELECT queries are allowed. Blocks all INSERT, UPDATE, DELETE, "
            "and DDL commands. Recommended when connecting AI agents or tools that should not "
            "modify data.",
            ui::TextStyle::caption2, QFont::Normal, this);
        explanation->setWordWrap(true);
        ui::setTextColor(explanation, ui::secondaryColor(this));
        box->addWidget(explanation);
        fields->addLayout(box);
    }

    // Who may connect, the pool and the timeouts: hidden until asked for, the defaults suit
    // almost everyone.
    advancedToggle_ = new QToolButton(this);
    advancedToggle_->setObjectName("advanced");
    advancedToggle_->setText("Advanced");
    advancedToggle_->setCheckable(true);
    advancedToggle_->setArrowType(Qt::RightArrow);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setFont(ui::font(ui::TextStyle::caption, QFont::Medium));
    ui::makePlain(advancedToggle_);
    fields->addWidget(advancedToggle_);
    advanced_ = new QWidget(this);
    {
        auto* v = new QVBoxLayout(advanced_);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(12);
        listenAddress_ = addField(v, "Listen Address", "127.0.0.1 and ::1", "listenAddress");
        // Not trimmed when validated or saved, so surrounding spaces are part of the password.
        listenPassword_ =
            addField(v, "Client Password", "Needed beyond loopback", "listenPassword");
        listenPassword_->setEchoMode(QLineEdit::Password);
        tlsCertificate_ = addField(v, "TLS Certificate", "PEM file", "tlsCertificate");
        tlsKey_ = addField(v, "TLS Key", "PEM file", "tlsKey");
        auto* note = ui::label("Any address other than the loopback lets other machines reach "
                               "the database: clients must then give the password.",
                               ui::TextStyle::caption2, QFont::Normal, this);
        note->setWordWrap(true);
        ui::setTextColor(note, ui::secondaryColor(this));
        v->addWidget(note);

        // Caption, a short digits-only field (its placeholder is the default) and the unit.
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(6);
        grid->setColumnStretch(0, 1);
        // settings_[i] is the field for settingRows()[i]. settingErrors, populateFields and
        // attemptSave depend on that pairing.
        for (std::size_t i = 0; i < settingRows().size(); ++i) {
            const SettingRow& row = settingRows()[i];
            int r = static_cast<int>(i);
            grid->addWidget(caption(row.caption, this), r, 0);
            auto* field = new QLineEdit(this);
            field->setObjectName(row.objectName);
            field->setAccessibleName(row.caption);
            // An empty pool size lets the connection keep as many shells as suit its target.
            const bool automatic = row.field == &Connection::poolSize;
            const QString defaultText =
                automatic ? QStringLiteral("auto") : QString::number(row.limits.defaultValue);
            field->setPlaceholderText(defaultText);
            // Fills in min, max, the default text and, for the idle-in-transaction row only, the
            // note that 0 means no limit.
            field->setToolTip(
                QStringLiteral("%1 to %2, empty for the default (%3)%4")
                    .arg(row.limits.min)
                    .arg(row.limits.max)
                    .arg(automatic ? QStringLiteral("as many as suit the target") : defaultText)
                    .arg(row.field == &Connection::idleInTransactionTimeoutSeconds
                             ? QStringLiteral("; 0: no limit. A client silent inside a "
                                              "transaction this long is rolled back, so its "
                                              "locks never keep other writers (an application "
                                              "using the same file) waiting longer")
                             : QString()));
            field->setAlignment(Qt::AlignRight);
            // Wide enough for seven digits, plus 16 px for the frame and padding.
            field->setMaximumWidth(field->fontMetrics().horizontalAdvance("0000000") + 16);
            connect(field, &QLineEdit::textChanged, this, [this] { updateState(); });
            // Same digit filter as the port fields. Typing "30s" leaves "30".
            connect(field, &QLineEdit::textEdited, this, [field](const QString& text) {
                QString kept = form::numericOnly(text);
                if (kept != text) field->setText(kept);
            });
            grid->addWidget(field, r, 1);
            grid->addWidget(caption(row.unit, this), r, 2);
            settings_[i] = field;
        }
        v->addLayout(grid);
        settingsError_ = ui::label({}, ui::TextStyle::caption2, QFont::Normal, this);
        settingsError_->setObjectName("settingsError");
        settingsError_->setWordWrap(true);
        ui::setTextColor(settingsError_, ui::redText(this));
        settingsError_->hide();
        v->addWidget(settingsError_);
    }
    // toggled fires only when the checked state actually changes, so repeated setChecked(true)
    // calls from updateState do nothing.
    advanced_->hide();
    connect(advancedToggle_, &QToolButton::toggled, this, [this](bool open) {
        advancedToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advanced_->setVisible(open);
    });
    fields->addWidget(advanced_);

    saveErrorLabel_ = ui::label({}, ui::TextStyle::caption, QFont::Normal, this);
    saveErrorLabel_->setObjectName("saveError");
    saveErrorLabel_->setWordWrap(true);
    ui::setTextColor(saveErrorLabel_, ui::redText(this));
    fields->addWidget(saveErrorLabel_);

    // Test section.
    {
        auto* v = new QVBoxLayout;
        v->setSpacing(8);
        v->addSpacing(4);
        v->addWidget(ui::divider(this));
        v->addSpacing(4);
        testBanner_ = new QWidget(this);
        testBanner_->setObjectName("testBanner");
        // A plain QWidget paints a stylesheet background only with this attribute, which the
        // verdict tint needs.
        testBanner_->setAttribute(Qt::WA_StyledBackground);
        auto* row = new QHBoxLayout(testBanner_);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(8);
        testIcon_ = new QLabel(testBanner_);
        row->addWidget(testIcon_, 0, Qt::AlignTop);
        testText_ = ui::label({}, ui::TextStyle::caption, QFont::Normal, testBanner_);
        testText_->setObjectName("testMessage");
        testText_->setWordWrap(true);
        row->addWidget(testText_, 1);
        v->addWidget(testBanner_);
        testButton_ = new QPushButton(this);
        testButton_->setObjectName("test");
        testButton_->setFont(ui::font(ui::TextStyle::subheadline));
        testButton_->setStyleSheet("QPushButton { padding: 8px; }");
        connect(testButton_, &QPushButton::clicked, this, [this] { runConnectionTest(); });
        v->addWidget(testButton_);
        fields->addLayout(v);
    }
    fields->addStretch();
    // A verdict speaks of the target it was given: typing another one makes it stale.
    for (auto* field : {sshHostname_, sshPort_, sshUsername_, sshPassword_, flyApp_, dbPath_})
        connect(field, &QLineEdit::textEdited, this, [this] { forgetTestResult(); });
    connect(authPicker_, &Segmented::changed, this, [this] { forgetTestResult(); });
    // Any typing counts, even retyping the same password. From then on, targetChanged reports a
    // change.
    connect(sshPassword_, &QLineEdit::textEdited, this, [this] { passwordEdited_ = true; });
}

// Only a finished verdict is cleared. A running test keeps the testing state and its disabled
// button until it reports back.
void AddConnectionView::forgetTestResult() {
    if (testStatus_ == TestStatus::success || testStatus_ == TestStatus::failed)
        setTestStatus(TestStatus::idle, {});
}

// Whether saving would point the connection at a target no test has vouched for: any new
// connection, or an edit of where it goes or how it logs in.
bool AddConnectionView::targetChanged(const Connection& record) const {
    // A new connection has never been tested, so it always counts as changed.
    if (!connection_) return true;
    const Connection& old = *connection_;
    // A missing SSH port equals 22, so an old record without a port and a form showing 22 match.
    // Editing only the name, local port, read-only flag or advanced settings returns false, and
    // saving then asks nothing.
    return record.type != old.type || record.sshHostname != old.sshHostname ||
           record.sshPort.value_or(22) != old.sshPort.value_or(22) ||
           record.sshUsername != old.sshUsername || record.sshAuthMethod != old.sshAuthMethod ||
           record.sshKeyDisplayPath != old.sshKeyDisplayPath ||
           record.sshIdentityFile != old.sshIdentityFile || record.sshAgent != old.sshAgent ||
           record.dbPath != old.dbPath || record.flyApp != old.flyApp || passwordEdited_;
}

void AddConnectionView::populateFields() {
    // A new connection gets a suggested free port and has no secrets to wait for.
    if (!connection_) {
        localPort_->setText(QString::number(context_->manager->nextAvailablePort()));
        populated_ = true;
        return;
    }
    const Connection& c = *connection_;
    name_->setText(QString::fromStdString(c.name));
    // setIndex emits changed when the type differs. Its handler refreshes the rows and the
    // buttons, and testButton_ already exists by now.
    typePicker_->setIndex(c.type == ConnectionType::ssh ? 0 : 1);
    dbPath_->setText(QString::fromStdString(c.dbPath));
    localPort_->setText(QString::number(c.localPort));
    readOnly_->setChecked(c.readOnly);
    listenAddress_->setText(QString::fromStdString(c.listenAddress.value_or("")));
    tlsCertificate_->setText(QString::fromStdString(c.tlsCertificatePath.value_or("")));
    tlsKey_->setText(QString::fromStdString(c.tlsKeyPath.value_or("")));
    // Any stored pool or timeout value opens the advanced section, so tuned values are not hidden.
    bool tuned = false;
    for (std::size_t i = 0; i < settingRows().size(); ++i)
        if (auto value = c.*settingRows()[i].field) {
            settings_[i]->setText(QString::number(*value));
            tuned = true;
        }
    if (c.listenAddress || c.tlsCertificatePath || tuned) advancedToggle_->setChecked(true);
    bool useKey = false;
    if (c.type == ConnectionType::ssh) {
        sshHostname_->setText(QString::fromStdString(c.sshHostname.value_or("")));
        sshPort_->setText(QString::number(c.sshPort.value_or(22)));
        sshUsername_->setText(QString::fromStdString(c.sshUsername.value_or("")));
        // attemptSave records SSHAuthMethod::key for the key file and the agent too. That is why
        // the agent and key-file flags are checked before the stored key.
        useKey = c.sshAuthMethod.value_or(SSHAuthMethod::password) == SSHAuthMethod::key;
        if (c.sshAgent)
            authPicker_->setIndex(static_cast<int>(Auth::agent));
        else if (c.sshIdentityFile)
            authPicker_->setIndex(static_cast<int>(Auth::keyFile));
        else
            authPicker_->setIndex(useKey ? 1 : 0);
        sshIdentityFile_->setText(QString::fromStdString(c.sshIdentityFile.value_or("")));
        sshKeyPath_->setText(QString::fromStdString(c.sshKeyDisplayPath.value_or("")));
        sshRemoteSqlite_->setText(QString::fromStdString(c.sshRemoteSqlite.value_or("")));
    } else {
        flyApp_->setText(QString::fromStdString(c.flyApp.value_or("")));
    }
    // The stored secrets come from the keyring, which may take a while to answer.
    struct Secrets {
        std::optional<std::string> password, key, listenPassword;
    };
    // A key file or the agent has nothing in the keyring.
    bool ssh = c.type == ConnectionType::ssh && !c.sshAgent && !c.sshIdentityFile;
    runInBackground<Secrets>(
        this,
        [id = c.id, ssh, useKey] {
            // Runs off the GUI thread, so the lambda holds only copies of the id and the flags.
            Secrets s;
            if (ssh && useKey) s.key = KeychainHelper::loadSSHKey(id);
            if (ssh && !useKey) s.password = KeychainHelper::loadPassword(id);
            s.listenPassword = KeychainHelper::loadListenPassword(id);
            return s;
        },
        [this](Secrets s) {
            // Only the bytes come back. The path shown was filled from sshKeyDisplayPath above.
            if (s.key) sshKeyData_ = QByteArray::fromStdString(*s.key);
            // Fills a field only if it is still empty, so a slow keyring never overwrites what the
            // user typed meanwhile. setText does not fire textEdited, so passwordEdited_ stays
            // false.
            if (s.password && sshPassword_->text().isEmpty())
                sshPassword_->setText(QString::fromStdString(*s.password));
            if (s.listenPassword && listenPassword_->text().isEmpty())
                listenPassword_->setText(QString::fromStdString(*s.listenPassword));
            populated_ = true;
            // A loaded key or password can make hasCredentials true, so Save and Test are
            // refreshed.
            updateState();
        });
}

// Each auth method shows exactly one of its four rows.
void AddConnectionView::updateVisibility() {
    bool ssh = typePicker_->index() == 0;
    sshFields_->setVisible(ssh);
    flyFields_->setVisible(!ssh);
    Auth method = auth();
    passwordRow_->setVisible(method == Auth::password);
    keyRow_->setVisible(method == Auth::storedKey);
    identityRow_->setVisible(method == Auth::keyFile);
    agentNote_->setVisible(method == Auth::agent);
    // The keyring notice matters only for the two methods that store a secret there.
    keyringNotice_->setVisible(!keyringAvailable_ &&
                               (method == Auth::password || method == Auth::storedKey));
}

AddConnectionView::Auth AddConnectionView::auth() const {
    // Relies on the picker's button order matching the Auth values.
    return static_cast<Auth>(authPicker_->index());
}

// A password counts if it is non-empty, even if it is only spaces. A stored key counts once its
// bytes are loaded, a key file once a path is typed (the file is not read here), and the agent
// always counts.
bool AddConnectionView::hasCredentials() const {
    switch (auth()) {
    case Auth::password:
        return !sshPassword_->text().isEmpty();
    case Auth::storedKey:
        return sshKeyData_.has_value();
    case Auth::keyFile:
        return !form::trimmed(sshIdentityFile_->text()).isEmpty();
    case Auth::agent:
        return true;
    }
    // Reached only for a value outside the four cases.
    return false;
}

// The checks common to both types come first. A Fly.io connection returns before the SSH checks,
// so hidden SSH fields never block it.
bool AddConnectionView::isFormValid() const {
    if (form::trimmed(name_->text()).isEmpty() || form::trimmed(dbPath_->text()).isEmpty() ||
        !form::isPortValid(localPort_->text()))
        return false;
    // Other machines may reach a connection that listens beyond the loopback: never
    // without a password, and TLS needs both its files.
    QString address = form::trimmed(listenAddress_->text());
    if (!isLoopback(address) && listenPassword_->text().isEmpty()) return false;
    // TLS needs both files or neither. A certificate without a key fails here.
    if (form::trimmed(tlsCertificate_->text()).isEmpty() !=
        form::trimmed(tlsKey_->text()).isEmpty())
        return false;
    if (!settingErrors().isEmpty()) return false;
    if (typePicker_->index() == 1) return !form::trimmed(flyApp_->text()).isEmpty();
    // Unlike the local port, the SSH port has no 1024 floor, so 22 passes.
    if (sshPort_->text().isEmpty() || !form::parsePort(sshPort_->text())) return false;
    if (form::trimmed(sshHostname_->text()).isEmpty() ||
        form::trimmed(sshUsername_->text()).isEmpty())
        return false;
    return hasCredentials();
}

// Collects one message per out-of-range field, in screen order. An empty list means every field
// parses.
QStringList AddConnectionView::settingErrors() const {
    QStringList errors;
    for (std::size_t i = 0; i < settingRows().size(); ++i) {
        const SettingRow& row = settingRows()[i];
        if (!parseSettingField(settings_[i]->text().toStdString(), row.limits).valid)
            errors << QString::fromStdString(settingFieldError(row.errorLabel, row.limits));
    }
    return errors;
}

// Looser than isFormValid. The name, local port, listen settings and advanced values are not
// needed to try the target.
bool AddConnectionView::isTestable() const {
    if (form::trimmed(dbPath_->text()).isEmpty()) return false;
    if (typePicker_->index() == 1) return !form::trimmed(flyApp_->text()).isEmpty();
    if (form::trimmed(sshHostname_->text()).isEmpty() ||
        form::trimmed(sshUsername_->text()).isEmpty())
        return false;
    return hasCredentials();
}

void AddConnectionView::updateState() {
    // addField's textChanged hook, and setText calls such as the SSH port's "22", fire while
    // buildForm has not yet created testButton_.
    if (!testButton_) return; // fields filled while the form is still being built
    bool valid = isFormValid();
    // Save also stays off while the secrets of an earlier save are being written.
    saveButton_->setEnabled(valid && !saving_);
    ui::setTextColor(saveButton_,
                     valid ? palette().color(QPalette::Highlight) : ui::secondaryColor(this));
    // The port warning waits for the first save attempt, so it does not show while the user is
    // still typing.
    portWarning_->setVisible(showValidationErrors_ && !form::isPortValid(localPort_->text()));
    // Shown as soon as a value is out of range: the field alone cannot say why Save is off.
    QStringList settingProblems = settingErrors();
    settingsError_->setText(settingProblems.join('\n'));
    settingsError_->setVisible(!settingProblems.isEmpty());
    // Keeps the section open while any value is out of range. Closing it by hand lasts only until
    // the next update.
    if (!settingProblems.isEmpty()) advancedToggle_->setChecked(true);

    QString path = sshKeyPath_->text();
    sshKeyPath_->setToolTip(path.isEmpty() ? "No key selected" : path);
    keyLoaded_->setVisible(sshKeyData_.has_value());

    saveErrorLabel_->setText(saveError_.value_or(QString()));
    saveErrorLabel_->setVisible(saveError_.has_value());

    bool testing = testStatus_ == TestStatus::testing;
    // Disabled while a test runs, which stops a second test from starting.
    testButton_->setEnabled(!testing && isTestable());
    testButton_->setText(testing ? "Testing..." : "Test Connection");
    testButton_->setIcon(testing ? ui::icon("view-refresh") : ui::icon("network-transmit-receive"));
    // The banner shows only a finished verdict. Idle and testing hide it.
    bool shown = testStatus_ == TestStatus::success || testStatus_ == TestStatus::failed;
    testBanner_->setVisible(shown);
    if (shown) {
        bool ok = testStatus_ == TestStatus::success;
        QColor color = ok ? ui::greenText(this) : ui::redText(this);
        testIcon_->setPixmap(ui::icon(ok ? "object-select" : "dialog-error", color).pixmap(14, 14));
        // The whole verdict: a failure's reason is what the user needs to read.
        testText_->setText(testMessage_);
        ui::setTextColor(testText_, color);
        // The tint derives from the verdict colour. A colour of (0, 128, 0) gives a background of
        // rgba(0, 128, 0, 0.08) and a border of rgba(0, 128, 0, 0.2).
        testBanner_->setStyleSheet(
            QStringLiteral("QWidget#testBanner { background: rgba(%1, %2, %3, 0.08); border: 1px "
                           "solid rgba(%1, %2, %3, 0.2); border-radius: 8px; }")
                .arg(color.red())
                .arg(color.green())
                .arg(color.blue()));
    }
}

// The single place where the verdict changes, so the banner and the Test button are always redrawn
// with it.
void AddConnectionView::setTestStatus(TestStatus status, const QString& message) {
    testStatus_ = status;
    testMessage_ = message;
    updateState();
}

void AddConnectionView::attemptSave() {
    // Set before the check, so a refused save still reveals the port warning.
    showValidationErrors_ = true;
    updateState();
    if (!isFormValid() || saving_) return;
    auto port = form::parsePort(localPort_->text());
    // isFormValid has already checked this port, and the check only unwraps the value.
    if (!port) return;

    bool ssh = typePicker_->index() == 0;
    const Auth method = auth();
    // A key file and the agent log in with a key too; only the stored key is in the keyring.
    bool key = method != Auth::password;
    bool stored = method == Auth::password || method == Auth::storedKey;
    Connection record;
    if (connection_) {
        // Editing starts from a copy of the stored record, so its id and any fields not on this
        // form are kept.
        record = *connection_;
    } else {
        record.id = uuid::make();
    }
    record.name = form::trimmed(name_->text()).toStdString();
    record.dbPath = form::trimmed(dbPath_->text()).toStdString();
    record.type = ssh ? ConnectionType::ssh : ConnectionType::fly;
    record.localPort = *port;
    record.readOnly = readOnly_->isChecked();
    if (ssh) {
        record.sshHostname = form::trimmed(sshHostname_->text()).toStdString();
        record.sshPort = form::parsePort(sshPort_->text()).value_or(22);
        record.sshUsername = form::trimmed(sshUsername_->text()).toStdString();
        record.sshAuthMethod = key ? SSHAuthMethod::key : SSHAuthMethod::password;
        // The key's display path is kept only for the stored-key method and is cleared for the
        // others.
        record.sshKeyDisplayPath =
            method == Auth::storedKey
                ? std::optional<std::string>(sshKeyPath_->text().toStdString())
                : std::nullopt;
        QString identity = form::trimmed(sshIdentityFile_->text());
        record.sshIdentityFile = method == Auth::keyFile
                                     ? std::optional<std::string>(identity.toStdString())
                                     : std::nullopt;
        record.sshAgent = method == Auth::agent;
        QString remoteSqlite = form::trimmed(sshRemoteSqlite_->text());
        record.sshRemoteSqlite = remoteSqlite.isEmpty()
                                     ? std::nullopt
                                     : std::optional<std::string>(remoteSqlite.toStdString());
        // Each type's record carries only its own fields. Switching a new record from SSH to
        // Fly.io leaves no SSH values behind, and the reverse.
        record.flyApp.reset();
    } else {
        record.flyApp = form::trimmed(flyApp_->text()).toStdString();
        record.sshHostname.reset();
        record.sshPort.reset();
        record.sshUsername.reset();
        record.sshAuthMethod.reset();
        record.sshKeyDisplayPath.reset();
        record.sshRemoteSqlite.reset();
        record.sshIdentityFile.reset();
        record.sshAgent = false;
    }
    QString address = form::trimmed(listenAddress_->text());
    record.listenAddress =
        address.isEmpty() ? std::nullopt : std::optional<std::string>(address.toStdString());
    QString certificate = form::trimmed(tlsCertificate_->text());
    QString tlsKey = form::trimmed(tlsKey_->text());
    record.tlsCertificatePath = certificate.isEmpty()
                                    ? std::nullopt
                                    : std::optional<std::string>(certificate.toStdString());
    record.tlsKeyPath =
        tlsKey.isEmpty() ? std::nullopt : std::optional<std::string>(tlsKey.toStdString());
    for (std::size_t i = 0; i < settingRows().size(); ++i)
        record.*settingRows()[i].field =
            parseSettingField(settings_[i]->text().toStdString(), settingRows()[i].limits).value;

    // Asks only when no successful test vouches for a changed target. Without a
    // confirmSaveUntested callback, the save goes ahead without asking.
    if (testStatus_ != TestStatus::success && targetChanged(record)) {
        QString why = testStatus_ == TestStatus::failed
                          ? "The last test of this connection failed:\n" + testMessage_ +
                                "\n\nSave it anyway?"
                          : QString("This connection has not been tested. Save it anyway?");
        if (context_->dialogs.confirmSaveUntested &&
            !context_->dialogs.confirmSaveUntested(this, why))
            return;
    }

    // The keyring may block: the secrets are written on a thread of their own, and the form
    // waits with its save button disabled.
    std::string password = sshPassword_->text().toStdString();
    std::optional<std::string> keyData;
    if (sshKeyData_) keyData = sshKeyData_->toStdString();
    std::string listenPassword = listenPassword_->text().toStdString();
    // Disables Save until the background write reports back.
    saving_ = true;
    updateState();
    runInBackground<std::optional<std::string>>(
        this,
        [id = record.id, ssh, key, stored, password, keyData,
         listenPassword]() -> std::optional<std::string> {
            // What the keyring's service said stays in the log: the user is told what to do.
            auto refused = [](const char* what, const std::exception& e) {
                Logger("AddConnectionView")
                    .error("The keyring did not store %s: %s", Logger::shown(what),
                           Logger::shown(e.what()));
                if (!KeychainHelper::isAvailable()) return keyringUnavailableText.toStdString();
                return std::string("The desktop keyring did not store the ") + what +
                       ": it may be locked, or its prompt was cancelled. Unlock it and save "
                       "again, or choose Key File or Agent, which need no keyring.";
            };
            // Fly.io, key-file and agent connections keep no SSH secret, so any left from an
            // earlier method is removed.
            if (!ssh || !stored) {
                KeychainHelper::deleteCredentials(id);
            } else if (!key) {
                // The stored key is deleted only after the password has been saved. A failed write
                // therefore leaves the previous credential in place.
                if (!password.empty()) {
                    try {
                        KeychainHelper::savePassword(password, id);
                    } catch (const std::exception& e) {
                        return refused("password", e);
                    }
                    KeychainHelper::deleteSSHKey(id);
                }
            } else {
                // The stored-key method needs bytes from Browse or from the keyring load.
                if (!keyData)
                    return std::string("No SSH key data to save. Please browse for a key file.");
                try {
                    KeychainHelper::saveSSHKey(*keyData, id);
                } catch (const std::exception& e) {
                    return refused("SSH key", e);
                }
                KeychainHelper::deletePassword(id);
            }
            // The client password is handled for every type: it is deleted when empty and saved
            // otherwise.
            try {
                if (listenPassword.empty())
                    KeychainHelper::deleteListenPassword(id);
                else
                    KeychainHelper::saveListenPassword(listenPassword, id);
            } catch (const std::exception& e) {
                return refused("client password", e);
            }
            return std::nullopt;
        },
        [this, record](std::optional<std::string> error) {
            // On failure, the message appears under the form, the view stays open and saveFinished
            // still fires. On success, the manager receives the record before the view dismisses
            // itself.
            saving_ = false;
            if (error) {
                saveError_ = QString::fromStdString(*error);
                updateState();
                Q_EMIT saveFinished();
                return;
            }
            if (connection_)
                context_->manager->updateConnection(record);
            else
                context_->manager->addConnection(record);
            Q_EMIT saveFinished();
            onDismiss_();
        });
}

void AddConnectionView::runConnectionTest() {
    // Shows "Testing..." and disables the button at once, before any work starts.
    setTestStatus(TestStatus::testing, {});
    bool ssh = typePicker_->index() == 0;
    const Auth method = auth();
    bool key = method == Auth::storedKey;
    bool agent = method == Auth::agent;
    std::string identityFile = form::trimmed(sshIdentityFile_->text()).toStdString();
    // A path typed while another method is chosen is ignored.
    if (method != Auth::keyFile) identityFile.clear();
    std::string host = form::trimmed(sshHostname_->text()).toStdString();
    // An empty or unparsable SSH port is tried as 22.
    std::uint16_t port = form::parsePort(sshPort_->text()).value_or(22);
    std::string user = form::trimmed(sshUsername_->text()).toStdString();
    std::string db = form::trimmed(dbPath_->text()).toStdString();
    std::string app = form::trimmed(flyApp_->text()).toStdString();
    std::optional<std::string> password, keyData;
    std::optional<std::string> storedId;
    // An edited connection is tested with what is stored, not with what is typed; a key file
    // and the agent have nothing stored.
    bool stored = method == Auth::password || method == Auth::storedKey;
    // When editing with a password or stored key, the test loads the stored secret by id, not the
    // typed password or a newly browsed key. A new connection uses the browsed key bytes or the
    // typed password.
    if (stored && connection_)
        storedId = connection_->id;
    else if (key && sshKeyData_)
        keyData = sshKeyData_->toStdString();
    else if (method == Auth::password)
        password = sshPassword_->text().toStdString();
    std::string remoteSqlite = form::trimmed(sshRemoteSqlite_->text()).toStdString();
    runInBackground<TestResult>(
        this,
        [=]() mutable {
            // A Fly.io test needs only the app and the database path.
            if (!ssh) return ConnectionTester::testFly(app, db);
            if (!identityFile.empty()) {
                // As a start reads it.
                keyData = files::readGiven(identityFile);
                if (!keyData)
                    return TestResult{TestResult::Kind::sshFailed, "Cannot read the key file " +
                                                                       identityFile + ": " +
                                                                       std::strerror(errno)};
            }
            // The keyring may block, so stored secrets are read here, off the GUI thread.
            if (storedId) {
                if (key)
                    keyData = KeychainHelper::loadSSHKey(*storedId);
                else
                    password = KeychainHelper::loadPassword(*storedId);
            }
            return ConnectionTester::testSSH(host, port, user, password, keyData, db, remoteSqlite,
                                             agent);
        },
        [this](TestResult result) {
            // Any result other than success counts as a failure, and its message becomes the
            // banner text.
            setTestStatus(result.kind == TestResult::Kind::success ? TestStatus::success
                                                                   : TestStatus::failed,
                          QString::fromStdString(result.message));
            // The verdict sits at the bottom of a long form: bring it into view.
            QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(testButton_); });
            Q_EMIT testFinished();
        });
}

// Keeps asking until the key unlocks, the user cancels or unlocking fails for another reason. An
// empty passphrase simply asks again, with the same text.
std::optional<QByteArray> AddConnectionView::promptAndDecryptKey(const QString& file) {
    QString informative = "This key is passphrase-protected. Enter the passphrase to unlock it.";
    for (;;) {
        auto passphrase = context_->dialogs.askPassphrase(this, informative);
        if (!passphrase) return std::nullopt;
        if (passphrase->isEmpty()) continue;
        // Uses the ssh-keygen from the context. The outcome decides whether to return the key,
        // give up or ask again.
        auto result = KeyFiles::unlockCopy(file, *passphrase, context_->sshKeygen);
        switch (result.outcome) {
        case KeyFiles::UnlockOutcome::unlocked:
            return result.key;
        case KeyFiles::UnlockOutcome::failed:
            return std::nullopt;
        case KeyFiles::UnlockOutcome::wrongPassphrase:
            // After a wrong passphrase, the next prompt says so.
            informative = "Incorrect passphrase. Please try again.";
            break;
        }
    }
}

// A cancelled dialog, an unreadable file or a cancelled passphrase prompt changes nothing, and the
// previous key stays.
void AddConnectionView::browseForSSHKey() {
    QString path = context_->dialogs.chooseKeyFile(this);
    if (path.isEmpty()) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    QByteArray bytes = file.readAll();
    file.close();
    if (KeyFiles::isKeyEncrypted(bytes)) {
        auto unlocked = promptAndDecryptKey(path);
        if (!unlocked) return;
        // From here on, the bytes kept are the unlocked key, not the encrypted file.
        bytes = *unlocked;
    }
    sshKeyPath_->setText(path);
    forgetTestResult();
    // The path is shown and the bytes are stored together, so the label and the "Key loaded" mark
    // agree.
    sshKeyData_ = bytes;
    updateState();
    // While editing, the key is written to the keyring at once, without waiting for Save.
    if (connection_) {
        // While editing, the key is kept at once, whether or not the form is saved.
        Connection changed = *connection_;
        changed.sshKeyDisplayPath = path.toStdString();
        // A weak pointer lets the callback skip the update if the manager is gone by the time the
        // write ends.
        std::weak_ptr<ConnectionManager> manager = context_->manager;
        // The record changes once the key is stored, so a restart already finds the new key;
        // leaving the editor meanwhile does not cancel either.
        runInBackground<bool>(
            qApp,
            [id = connection_->id, key = bytes.toStdString()] {
                try {
                    // Runs with qApp as its context, so closing the editor does not stop the write
                    // or the record update.
                    KeychainHelper::saveSSHKey(key, id);
                } catch (const std::exception&) {
                }
                // The callback runs whatever the keyring did, since the task returns true either
                // way.
                return true;
            },
            [manager, changed](bool) {
                // Only the display path differs from the record the editor opened with.
                if (auto m = manager.lock()) m->updateConnection(changed);
            });
    }
}

} // namespace quillhaven
