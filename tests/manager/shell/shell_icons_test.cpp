#include "tests/manager/shell/shell_icons_test.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <algorithm>

#include "manager/shell/shell_icons.h"
#include "tests/manager/shell/shell_test.h"

namespace {

// Pixels that are not transparent: a picture with none is as bad as a missing one.
int InkedPixels(const QPixmap& pm)
{
    const QImage image = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 32)
                ++inked;
    return inked;
}

// Mean saturation of the inked pixels, 0..255.
int MeanSaturation(const QPixmap& pm)
{
    const QImage image = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    long long sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor c = QColor::fromRgba(image.pixel(x, y)); c.alpha() > 32) {
                sum += c.hsvSaturation() < 0 ? 0 : c.hsvSaturation();
                ++count;
            }
    return count ? int(sum / count) : 0;
}

} // namespace

void ShellIconsTest::everyNumberHasAPicture()
{
    const std::vector<int> ids = ShellIconIds();
    QVERIFY(!ids.empty());
    for (int id : ids) {
        const QIcon icon = ShellIcon(id);
        QVERIFY2(!icon.isNull(), qPrintable(QStringLiteral("icon %1 is null (theme %2 missing?)").arg(id).arg(ShellIconTheme())));
        // Buttons draw 16 pixels, the navigation 32, button tops 48 and page pictures 96.
        for (int side : {16, 32, 48, 96}) {
            const QPixmap pm = icon.pixmap(side, side);
            QVERIFY2(!pm.isNull() && pm.width() >= std::min(side, 48),
                     qPrintable(QStringLiteral("icon %1 at %2: %3 px").arg(id).arg(side).arg(pm.width())));
            QVERIFY2(InkedPixels(pm) > pm.width() * pm.height() / 20,
                     qPrintable(QStringLiteral("icon %1 at %2 is blank").arg(id).arg(side)));
        }
    }
    // Page pictures are shown at 80 to 100 pixels: a small picture blown up would be blurred.
    struct Picture {
        int id, width, height;
    };
    const Picture pictures[] = {{188, 96, 96}, {189, 70, 190}, {190, 90, 100}, {192, 96, 96}, {193, 100, 100},
                                {202, 96, 96}, {216, 96, 96}, {222, 96, 96},  {230, 96, 96}, {238, 80, 80}};
    for (const Picture& p : pictures) {
        const QSize got = ShellIcon(p.id).pixmap(p.width, p.height).size();
        QVERIFY2(got.width() >= std::min(p.width, p.height) * 9 / 10,
                 qPrintable(QStringLiteral("picture %1 at %2x%3 is %4 wide").arg(p.id).arg(p.width).arg(p.height).arg(got.width())));
    }
    QVERIFY(ShellIcon(1).isNull());
    QVERIFY(ShellIcon(-1).isNull());
}

void ShellIconsTest::numbersInUseAreInTheTable()
{
    // Window icons, buttons, page pictures and the navigation list, as the pages give them.
    const int used[] = {128, 134, 135, 139, 141, 143, 144, 145, 146, 148, 149, 150, 151, 152, 153,
                        165, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 192, 193, 194, 195,
                        196, 197, 198, 199, 200, 201, 202, 203, 205, 206, 208, 213, 216, 219, 220,
                        222, 230, 238, 252, 265, 266};
    const std::vector<int> ids = ShellIconIds();
    QVERIFY(std::is_sorted(ids.begin(), ids.end()));
    for (int id : used)
        QVERIFY2(std::binary_search(ids.begin(), ids.end(), id), qPrintable(QStringLiteral("no icon %1").arg(id)));

    // Buttons side by side must not look alike: Изменить is no OK tick, Удалить no Отменить.
    const auto same = [](int a, int b) {
        return ShellIcon(a).pixmap(32, 32).toImage() == ShellIcon(b).pixmap(32, 32).toImage();
    };
    const int apart[][2] = {{184, 185}, {185, 148}, {152, 153}, {151, 148}, {199, 200}, {265, 266},
                            {134, 135}, {139, 165}, {208, 213}};
    for (const auto& pair : apart)
        QVERIFY2(!same(pair[0], pair[1]), qPrintable(QStringLiteral("icons %1 and %2 alike").arg(pair[0]).arg(pair[1])));
}

void ShellIconsTest::disabledTwinIsGrey()
{
    // 150 is the Применить button's picture while there is nothing to apply.
    const QPixmap on = ShellIcon(148).pixmap(48, 48), off = ShellIcon(150).pixmap(48, 48);
    QVERIFY(MeanSaturation(on) > 40);
    QVERIFY2(MeanSaturation(off) < MeanSaturation(on) / 2,
             qPrintable(QStringLiteral("%1 vs %2").arg(MeanSaturation(off)).arg(MeanSaturation(on))));
}

void ShellIconsTest::contactSheet()
{
    // Every picture at the sizes the manager draws, for review.
    const std::vector<int> ids = ShellIconIds();
    const int perRow = 6, cellW = 190, cellH = 110;
    const int rows = int(ids.size() + perRow - 1) / perRow;
    QPixmap canvas(perRow * cellW, rows * cellH);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int x = int(i % perRow) * cellW, y = int(i / perRow) * cellH;
        const QIcon icon = ShellIcon(ids[i]);
        p.drawPixmap(x + 4, y + 4, icon.pixmap(16, 16));
        p.drawPixmap(x + 24, y + 4, icon.pixmap(32, 32));
        p.drawPixmap(x + 90, y + 4, icon.pixmap(96, 96));
        p.drawText(QRect(x + 4, y + 50, 80, 20), Qt::AlignLeft, QString::number(ids[i]));
    }
    p.end();
    QLabel label;
    label.setPixmap(canvas);
    label.resize(canvas.size());
    SaveScreenshot(&label, QStringLiteral("icons_sheet"));
}
