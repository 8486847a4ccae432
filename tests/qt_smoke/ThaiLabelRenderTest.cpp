// The toolkit and the fonts the review screens rely on: an offscreen application shapes and draws a Thai
// label with real glyphs (no empty boxes) beside an English one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QRawFont>
#include <QTextLayout>

#include <cstdlib>
#include <string>

#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "test_qt_smoke";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// Every character of text is drawn with a glyph of a font that has it: glyph 0 is the font's "missing" box.
void expectRealGlyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty());
    int glyphs = 0;
    for (const QGlyphRun& run : runs) {
        for (quint32 index : run.glyphIndexes()) EXPECT_NE(index, 0u) << run.rawFont().familyName().toStdString();
        glyphs += static_cast<int>(run.glyphIndexes().size());
    }
    EXPECT_GT(glyphs, 0);
    for (const QChar ch : text) {
        if (ch.isSpace()) continue;
        bool supported = false;
        for (const QGlyphRun& run : runs) supported |= run.rawFont().supportsCharacter(ch);
        EXPECT_TRUE(supported) << "U+" << std::hex << static_cast<unsigned>(ch.unicode());
    }
}

// The share of pixels that differ from the top-left (background) pixel.
double inkShare(const QImage& image) {
    const QRgb background = image.pixel(0, 0);
    qint64 ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += image.pixel(x, y) != background;
    return static_cast<double>(ink) / (static_cast<double>(image.width()) * image.height());
}

QImage render(QLabel& label) {
    label.adjustSize();
    QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    image.fill(Qt::white);
    label.render(&image);
    return image;
}

TEST(QtSmoke, ThaiAndEnglishLabelsRenderWithRealGlyphs) {
    QApplication& app = application();
    ASSERT_EQ(app.platformName(), "offscreen");
    const std::string thai = ReviewLocalization::localized(
        "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send.", ReviewLanguage::thai, {});
    ASSERT_EQ(thai, "บันทึกแล้ว: เลือก 3 เก็บ 1 เลือกอัลบั้มตรวจรูป แล้วเตรียมและส่ง");

    QLabel thaiLabel(QString::fromStdString(thai));
    QLabel englishLabel("Selection saved: 3 selected, 1 kept.");
    expectRealGlyphs(thaiLabel.text(), thaiLabel.font());
    expectRealGlyphs(englishLabel.text(), englishLabel.font());

    const QImage thaiImage = render(thaiLabel);
    const QImage englishImage = render(englishLabel);
    EXPECT_GT(inkShare(thaiImage), 0.02);
    EXPECT_GT(inkShare(englishImage), 0.02);
    // Marks above and below the line (ที่, ตรวจรูป) make the Thai line no shorter than the Latin one.
    EXPECT_GE(thaiImage.height(), englishImage.height());

    if (const char* binary = std::getenv("LUMASIFT_BINARY_DIR")) {
        const QDir folder(QString::fromUtf8(binary) + "/qt-smoke");
        folder.mkpath(".");
        thaiImage.save(folder.filePath("thai-label.png"));
        englishImage.save(folder.filePath("english-label.png"));
    }
}

}  // namespace
}  // namespace lumasift
