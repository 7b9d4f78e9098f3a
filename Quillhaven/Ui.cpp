/*
 * Collects the shared look of the interface: fonts sized from the application font, palette-aware
 * colours for text and statuses, icons from the theme or drawn tinted from bundled SVG files, and
 * small widget builders. ElidedLabel and CappedScrollArea shape their size hints so long text and
 * tall pages do not force the window wider or taller. CappedScrollArea refits its window through
 * fitWindow, which honours the property set by setKeepsUserSize.
 */
#include "Ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <cmath>

// The bundled icons live in a static library: their registration has to be asked for.
static void registerBundledIcons() {
    // A function-local static initialised from a lambda, so the resource registration runs once,
    // on the first call to icon.
    static const bool done = [] {
        Q_INIT_RESOURCE(quillhaven);
        return true;
    }();
    (void)done;
}

namespace quillhaven::ui {

QFont font(TextStyle style, QFont::Weight weight) {
    QFont f = QApplication::font();
    // A font set in pixels reports a point size of -1, so 10 points is used as the base; with a
    // base of 10, title2 is 16 points and caption2 8.5, and headlines raise only the plain Normal
    // weight to DemiBold.
    qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::title2:
        f.setPointSizeF(base + 6);
        break;
    case TextStyle::headline:
        f.setPointSizeF(base + 1);
        if (weight == QFont::Normal) weight = QFont::DemiBold;
        break;
    case TextStyle::body:
        f.setPointSizeF(base);
        break;
    case TextStyle::subheadline:
        f.setPointSizeF(base);
        break;
    case TextStyle::caption:
        f.setPointSizeF(base - 1);
        break;
    case TextStyle::caption2:
        f.setPointSizeF(base - 1.5);
        break;
    }
    f.setWeight(weight);
    return f;
}

QLabel* label(const QString& text, TextStyle style, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font(style, weight));
    return l;
}

static QColor faded(const QWidget* w, double alpha) {
    // Uses the widget's palette when given one, the application's otherwise; secondary text is
    // WindowText at 0.68 alpha and tertiary at 0.5.
    QColor c = (w ? w->palette() : QApplication::palette()).color(QPalette::WindowText);
    c.setAlphaF(alpha);
    return c;
}

QColor secondaryColor(const QWidget* w) {
    return faded(w, 0.68);
}
QColor tertiaryColor(const QWidget* w) {
    return faded(w, 0.5);
}

void setTextColor(QWidget* w, const QColor& color) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    w->setPalette(p);
}

QColor green() {
    return QColor(0x2e, 0xa0, 0x43);
}
QColor red() {
    return QColor(0xe0, 0x3c, 0x31);
}
static bool darkPalette(const QWidget* w) {
    const QPalette& p = w ? w->palette() : QApplication::palette();
    // A window colour with lightness under 0.5 counts as dark; the text colours below then switch
    // to lighter shades that stand out on it.
    return p.color(QPalette::Window).lightnessF() < 0.5;
}

QColor redText(const QWidget* w) {
    return darkPalette(w) ? QColor(0xff, 0xa1, 0x98) : QColor(0xb7, 0x1c, 0x1c);
}
QColor greenText(const QWidget* w) {
    return darkPalette(w) ? QColor(0x5f, 0xd0, 0x7a) : QColor(0x14, 0x6c, 0x2e);
}

QColor orangeText(const QWidget* w) {
    return darkPalette(w) ? QColor(0xff, 0xb3, 0x66) : QColor(0xa0, 0x4a, 0x00);
}

static double luminance(const QColor& c) {
    auto channel = [](double v) {
        // Each channel is linearised from its gamma-encoded value before the weighted sum, giving
        // a luminance from 0 for black to 1 for white.
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
    double la = luminance(a), lb = luminance(b);
    // The brighter luminance goes on top, so argument order does not matter; black against white
    // gives (1 + 0.05) / (0 + 0.05) = 21, and a colour against itself gives 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor yellow() {
    return QColor(0xe5, 0xb0, 0x0b);
}
QColor orange() {
    return QColor(0xf0, 0x80, 0x1a);
}
QColor blue() {
    return QColor(0x2f, 0x7c, 0xf6);
}

QColor statusColor(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::connecting:
        return yellow();
    case ConnectionStatus::connected:
        return green();
    case ConnectionStatus::reconnecting:
        return orange();
    case ConnectionStatus::error:
        return red();
    case ConnectionStatus::stopped:
        break;
    }
    return QColor(0x8e, 0x8e, 0x93);
}

QString statusText(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::connecting:
        return QStringLiteral("Connecting");
    case ConnectionStatus::connected:
        return QStringLiteral("Connected");
    case ConnectionStatus::reconnecting:
        return QStringLiteral("Reconnecting");
    case ConnectionStatus::error:
        return QStringLiteral("Error");
    case ConnectionStatus::stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

static QIcon tinted(const QString& resource, const QColor& tint) {
    QSvgRenderer renderer(resource);
    if (!renderer.isValid()) return QIcon();
    QIcon result;
    // Draws the SVG at five square sizes so the icon has a sharp pixmap for each; SourceIn then
    // paints the tint only where the glyph left pixels, keeping its antialiased alpha.
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        if (tint.isValid()) {
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), tint);
        }
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

QIcon icon(const QString& name, const QColor& tint) {
    registerBundledIcons();
    const QString resource = QStringLiteral(":/icons/%1.svg").arg(name);
    // Coloured symbols (start, stop, status) keep their meaning only in our own drawing.
    if (!tint.isValid() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    // Without a tint and without a theme icon, the bundled SVG is drawn in the palette's
    // WindowText colour to match the text; when no bundled file exists either, the theme lookup
    // decides and may yield an empty icon.
    if (QFile::exists(resource)) {
        QColor glyph = tint.isValid() ? tint : QApplication::palette().color(QPalette::WindowText);
        return tinted(resource, glyph);
    }
    return QIcon::fromTheme(name);
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    return line;
}

QFrame* verticalDivider(int height, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedSize(1, height);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    return line;
}

QFrame* card(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("card"));
    frame->setStyleSheet(QStringLiteral("QFrame#card { background: palette(base); border: 1px "
                                        "solid palette(mid); border-radius: 10px; }"));
    return frame;
}

void makePlain(QAbstractButton* button) {
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QAbstractButton { border: none; background: "
                                         "transparent; padding: 0; }"));
}

void copyToClipboard(const QString& text) {
    auto* clipboard = QApplication::clipboard();
    // Where the platform has a selection buffer, the text is put there too, so middle-click
    // pasting gives the same text.
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

QSize ElidedLabel::minimumSizeHint() const {
    // A zero minimum width lets layouts narrow the label as far as they like; the text is then
    // elided when painted.
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    return QSize(std::min(hint.width(), 240), hint.height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    QRect area = contentsRect();
    // Text is cut to the contents width with an ellipsis at the right, using the label's own font,
    // colour role and alignment.
    painter.drawText(area, alignment(),
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

CappedScrollArea::CappedScrollArea(int cap, QWidget* parent) : QScrollArea(parent), cap_(cap) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
}

void CappedScrollArea::setCap(int cap) {
    cap_ = cap;
    updateGeometry();
}

QSize CappedScrollArea::sizeHint() const {
    int h = widget() ? widget()->sizeHint().height() : 0;
    // The preferred height is the content's, but no more than the cap: content at 900 with a cap
    // of 600 asks for 600 and scrolls the rest.
    return QSize(QScrollArea::sizeHint().width(), std::min(h, cap_));
}

QSize CappedScrollArea::minimumSizeHint() const {
    // Minimum height equals the preferred height, so the layout cannot squeeze the area below its
    // content or its cap.
    return QSize(0, sizeHint().height());
}

bool CappedScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        // The refit is queued, so it runs after the current layout pass, and is dropped if the
        // window is destroyed first.
        if (QWidget* w = window())
            QMetaObject::invokeMethod(
                w, [w] { fitWindow(w); }, Qt::QueuedConnection);
    }
    return QScrollArea::eventFilter(watched, event);
}

void setKeepsUserSize(QWidget* window) {
    window->setProperty("quillhavenKeepsUserSize", true);
}

void fitWindow(QWidget* w) {
    if (!w) return;
    // A window the user may resize only grows to its minimum hint and never shrinks; any other
    // window takes its size hint.
    if (w->property("quillhavenKeepsUserSize").toBool())
        w->resize(w->size().expandedTo(w->minimumSizeHint()));
    else
        w->adjustSize();
}

int pageHeightCap(const QWidget* w) {
    QScreen* screen = w && w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    int available = screen ? screen->availableGeometry().height() : 800;
    // Leaves 160 pixels of the screen's available height for the rest of the window, with 360 as
    // the floor: 1080 gives 920, 480 gives 360, and no screen at all assumes 800 and gives 640.
    return std::max(360, available - 160);
}

void later(QObject* guard, int ms, std::function<void()> fn) {
    // The guard is the timer's context, so fn is skipped if the guard is destroyed before the
    // delay ends.
    QTimer::singleShot(ms, guard, std::move(fn));
}

QToolButton* backButton(QWidget* parent) {
    auto* back = new QToolButton(parent);
    back->setObjectName("back");
    back->setText("Back");
    back->setIcon(icon("go-previous", blue()));
    back->setIconSize(QSize(10, 10));
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back->setFont(font(TextStyle::subheadline));
    makePlain(back);
    setTextColor(back, blue());
    return back;
}

} // namespace quillhaven::ui
