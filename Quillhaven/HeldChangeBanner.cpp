/*
 * Builds a tinted notice for a connection whose synced copy differs from the local one. It shows a
 * warning icon and title, the lines SyncedChange::describe gives for the two records, a note, and
 * Reject and Accept buttons that call the supplied callbacks. All the work happens in the
 * constructor, and the banner keeps no state beyond its child widgets.
 */
#include "HeldChangeBanner.h"

#include "Ui.h"
#include "runtime/SyncedChange.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillhaven {

HeldChangeBanner::HeldChangeBanner(const Connection& here, const Connection& synced,
                                   std::function<void()> onAccept, std::function<void()> onReject,
                                   QWidget* parent)
    : QWidget(parent) {
    setObjectName("heldChange");
    // A plain QWidget paints a stylesheet background only with WA_StyledBackground. The rule is
    // scoped to the object name, so the 12% tint and rounded corners apply to the banner alone and
    // not to its labels.
    setAttribute(Qt::WA_StyledBackground);
    QColor tint = ui::orange();
    setStyleSheet(QStringLiteral("QWidget#heldChange { background: rgba(%1, %2, %3, 0.12); "
                                 "border-radius: 6px; }")
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue()));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(10, 8, 10, 8);
    v->setSpacing(4);

    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    auto* warn = new QLabel(this);
    warn->setPixmap(ui::icon("dialog-warning", tint).pixmap(10, 10));
    head->addWidget(warn);
    auto* title = ui::label(SyncedChange::label, ui::TextStyle::caption, QFont::DemiBold, this);
    title->setObjectName("heldChangeTitle");
    ui::setTextColor(title, tint);
    head->addWidget(title, 1);
    v->addLayout(head);

    QStringList lines;
    for (const auto& line : SyncedChange::describe(here, synced))
        lines << QString::fromStdString(line).replace(" -> ", " → ");
    auto* details = ui::label(lines.join('\n'), ui::TextStyle::caption2, QFont::Normal, this);
    details->setObjectName("heldChangeDetails");
    details->setWordWrap(true);
    // Plain text makes characters in the descriptions show as typed rather than being read as
    // rich-text markup.
    details->setTextFormat(Qt::PlainText);
    ui::setTextColor(details, ui::secondaryColor(this));
    v->addWidget(details);
    auto* note = ui::label("It is not used here until you accept it.", ui::TextStyle::caption2,
                           QFont::Normal, this);
    note->setWordWrap(true);
    ui::setTextColor(note, ui::secondaryColor(this));
    v->addWidget(note);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->addStretch();
    auto* reject = new QPushButton("Reject", this);
    reject->setObjectName("rejectChange");
    reject->setFont(ui::font(ui::TextStyle::caption));
    reject->setCursor(Qt::PointingHandCursor);
    // The callbacks are captured by value so they outlive the constructor's arguments. The banner
    // does not hide itself on click; what happens next is up to the callbacks.
    connect(reject, &QPushButton::clicked, this, [onReject] { onReject(); });
    auto* accept = new QPushButton("Accept", this);
    accept->setObjectName("acceptChange");
    accept->setFont(ui::font(ui::TextStyle::caption));
    accept->setCursor(Qt::PointingHandCursor);
    connect(accept, &QPushButton::clicked, this, [onAccept] { onAccept(); });
    buttons->addWidget(reject);
    buttons->addWidget(accept);
    v->addLayout(buttons);
    // Screen readers get the title and all description lines on one line, for example "Title: line
    // one, line two".
    setAccessibleName(QString("%1: %2").arg(SyncedChange::label, lines.join(", ")));
}

} // namespace quillhaven
