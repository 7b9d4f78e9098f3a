// Red, green and orange texts stay legible (WCAG's 4.5:1 for text) on the window and button
// backgrounds of a light and a dark palette; the status colours alone were 2.5:1 on a dark
// button and 4.3:1 on white.

#include "Ui.h"

#include <QPalette>
#include <QWidget>
#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

QPalette palette(QColor window, QColor button) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Button, button);
    return p;
}

} // namespace

TEST(Contrast, RedAndGreenTextsAreLegibleOnBothPalettes) {
    struct Case {
        const char* name;
        QPalette palette;
    };
    std::vector<Case> cases = {
        {"light", palette(QColor(0xff, 0xff, 0xff), QColor(0xef, 0xef, 0xef))},
        {"light grey", palette(QColor(0xef, 0xef, 0xef), QColor(0xe0, 0xe0, 0xe0))},
        {"dark", palette(QColor(0x1e, 0x1e, 0x1e), QColor(0x3a, 0x3a, 0x3e))},
        {"dark grey", palette(QColor(0x2d, 0x2d, 0x2d), QColor(0x45, 0x45, 0x45))},
    };
    for (const auto& c : cases) {
        QWidget widget;
        widget.setPalette(c.palette);
        for (auto role : {QPalette::Window, QPalette::Button}) {
            QColor background = c.palette.color(role);
            EXPECT_GE(ui::contrastRatio(ui::redText(&widget), background), 4.5) << c.name;
            EXPECT_GE(ui::contrastRatio(ui::greenText(&widget), background), 4.5) << c.name;
            EXPECT_GE(ui::contrastRatio(ui::orangeText(&widget), background), 4.5) << c.name;
        }
    }
    // The measure itself: black on white is 21:1, a colour on itself 1:1.
    EXPECT_NEAR(ui::contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(ui::contrastRatio(ui::red(), ui::red()), 1.0, 0.001);
}
