#pragma once

#include "runtime/ConnectionState.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <functional>

class QAbstractButton;
class QFrame;
class QLabel;
class QWidget;

// Small shared pieces of the panel's look: the text styles, the status colours, icons by
// freedesktop name with bundled fallbacks, dividers and cards.
namespace quillhaven::ui {

enum class TextStyle { title2, headline, body, subheadline, caption, caption2 };

QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
QLabel* label(const QString& text, TextStyle style, QFont::Weight weight = QFont::Normal,
              QWidget* parent = nullptr);

// Secondary and tertiary text: the palette's text colour faded, so both palettes work.
QColor secondaryColor(const QWidget* w);
QColor tertiaryColor(const QWidget* w);
void setTextColor(QWidget* w, const QColor& color);

QColor statusColor(ConnectionStatus status);
QString statusText(ConnectionStatus status);
QColor green();
QColor red();
QColor yellow();
QColor orange();
QColor blue();
// Red and green for text and glyphs beside text: shades that keep at least 4.5:1 contrast
// on the palette's window and button backgrounds (the status colours above do not).
QColor redText(const QWidget* w);
QColor greenText(const QWidget* w);
QColor orangeText(const QWidget* w);
// WCAG 2 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// An icon by its freedesktop name; the bundled SVG of the same name stands in when the
// desktop's theme lacks it. `tint` recolours the bundled monochrome glyph.
QIcon icon(const QString& name, const QColor& tint = QColor());

QFrame* divider(QWidget* parent = nullptr);
QFrame* verticalDivider(int height, QWidget* parent = nullptr);
// A rounded card with a hairline border, drawn in the palette's base colour.
QFrame* card(QWidget* parent = nullptr);

// A button without frame whose whole area is clickable, like a link in the panel.
void makePlain(QAbstractButton* button);
// The "Back" button of a page's navigation bar.
QToolButton* backButton(QWidget* parent);

// The text goes to the clipboard and to the X11 primary selection.
void copyToClipboard(const QString& text);

// A one-line label that ends in "…" when it is too narrow, instead of widening the panel.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A scroll area as tall as its content up to `cap` pixels, growing when the content does.
class CappedScrollArea : public QScrollArea {
public:
    CappedScrollArea(int cap, QWidget* parent);
    void setCap(int cap);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int cap_;
};

// The tallest a page may be on the screen of `w`.
// Makes a window hold its content: a popup takes its content's size; a window marked with
// setKeepsUserSize grows to fit but keeps a larger size the user gave it.
void fitWindow(QWidget* window);
void setKeepsUserSize(QWidget* window);

int pageHeightCap(const QWidget* w);

// Runs fn on the GUI thread after `ms`, unless `guard` is gone by then.
void later(QObject* guard, int ms, std::function<void()> fn);

} // namespace quillhaven::ui
