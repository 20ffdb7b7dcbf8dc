/*
 * Builds the TPCL command lines for one label. The layout number gives a base line, and the bar
 * code, price, date and footers are placed relative to it, while the names and info lines fill the
 * space above. Values are cleaned before they go into a command, and lines with text are converted
 * to the OEM character set. Nothing is sent from here: the caller gets the lines in the order the
 * printer must receive them.
 */
#include "server/peripherals/toshiba/toshiba.h"

#include <cstdlib>

#include "common/format.h"
#include "server/devkit/device_text.h"
#include "server/devkit/label_printer.h"

namespace {

constexpr const char* kEsc = "\x1B";

}  // namespace

int ToshibaBaseLine(uint8_t layout) {
    switch (layout) {
    case 30: return 95;
    case 40: return 195;
    case 50: return 295;
    case 60: return 395;
    default: return 0;
    }
}

// Layout 30 gives 0 lines, and layout 50 gives (50 - 30) / 10 * 4 = 8. The base line is tested
// first because a layout below 30 would make the subtraction negative.
size_t ToshibaInfoLines(uint8_t layout) { return ToshibaBaseLine(layout) ? size_t(layout - 30) / 10 * 4 : 0; }

std::string ToshibaValueText(const std::string& value, bool names) {
    std::string out = value;
    for (char& c : out) {
        if (names && c == '"') c = '\'';
        else if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

std::vector<std::string> ToshibaLabelLines(uint8_t layout, const LabelRecord& label, const ToshibaLabelTexts& texts) {
    const int b = ToshibaBaseLine(layout);
    if (b == 0) return {};
    const auto oem = [](const std::string& line) { return devkit::ToOem(line); };
    std::vector<std::string> lines;
    // Layout 40 gives "D0420,0560,0380,0600": the first number is 20 above the layout's hundreds
    // and the third is 20 below.
    lines.push_back(Format("%sD0%d20,0560,0%d80,0600\n", kEsc, layout / 10, layout / 10 - 1));
    lines.push_back(std::string(kEsc) + "AX;+000,+000,+00\n");
    lines.push_back(std::string(kEsc) + "AY;+00,0\n");
    // Clears the printer's image buffer, so fields of the previous label do not show up on this
    // one.
    lines.push_back(std::string(kEsc) + "C\n");
    lines.push_back(oem(Format("%sPV01;0010,0020,0030,0030,01,0,00,B=%-.30s\n", kEsc,
                               ToshibaValueText(label.lines[0], true).c_str())));
    lines.push_back(oem(Format("%sPV02;0010,0050,0030,0030,01,0,00,B=%-.30s\n", kEsc,
                               ToshibaValueText(label.lines[1], true).c_str())));
    // The info lines, 25 dots apart.
    for (int i = 0; i < int(ToshibaInfoLines(layout)); ++i)
        lines.push_back(oem(Format("%sPV%02d;0010,%04d,0025,0025,01,0,00,B=%-.45s\n", kEsc, i + 3, 90 + 25 * i,
                                   ToshibaValueText(label.lines[2 + i], false).c_str())));
    lines.push_back(Format("%sXB01;0040,%04d,5,3,02,0,0085,+0000000000,020,1,00=%s\n", kEsc, b,
                           devkit::LabelBarCode(ToshibaValueText(label.plu, false)).c_str()));
    lines.push_back(oem(Format("%sPV15;0310,%04d,0030,0030,01,0,00,B=ЦЕНА:\n", kEsc, b)));
    lines.push_back(oem(Format("%sPC016;0300,%04d,10,10,J,00,B=%-.7s\n", kEsc, b + 75,
                               ToshibaValueText(texts.price, false).c_str())));
    const std::string& d = label.bestBefore;
    // The date is taken as YYYYMMDD and printed as DD.MM.YYYY. An empty, all-zero or too short
    // value leaves out both the caption and the date; the length test also keeps substr within the
    // string.
    if (std::atol(d.c_str()) != 0 && d.size() >= 8) {
        lines.push_back(oem(Format("%sPV17;0310,%04d,0020,0020,01,0,00,B=Годен до:\n", kEsc, b + 100)));
        const std::string date = ToshibaValueText(d.substr(6, 2) + "." + d.substr(4, 2) + "." + d.substr(0, 4), false);
        lines.push_back(oem(Format("%sPC018;0420,%04d,05,08,O,00,B=%-.10s\n", kEsc, b + 115, date.c_str())));
    }
    lines.push_back(oem(Format("%sPV19;0010,%04d,0030,0030,01,0,00,B=%-.30s\n", kEsc, b + 130,
                               ToshibaValueText(texts.footer1, true).c_str())));
    lines.push_back(oem(Format("%sPV20;0010,%04d,0030,0030,01,0,00,B=%-.30s\n", kEsc, b + 160,
                               ToshibaValueText(texts.footer2, true).c_str())));
    // The print command must come last, after the fields it prints. A count of zero or less
    // becomes one copy, and 3 is written as 0003.
    lines.push_back(Format("%sXS;I,%04d,0002C3000\n", kEsc, std::max<int32_t>(1, label.q)));
    return lines;
}
