/*
 * Prints labels through a print queue, one raw job per label. PrintLabels checks the queue and
 * passes this object to the SQL manager to work through the label rows. PrintLabel and CheckLabel
 * share Render, so a label is checked by the same rules that later print it. A failed step leaves
 * its code in lastError, which GetErrorText turns into a message.
 */
#include "server/peripherals/godex/s_godex.h"

#include "common/format.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/label_printer.h"
#include "server/devkit/scale_goods.h"
#include "server/peripherals/godex/godex.h"

namespace {

enum GodexError : int {
    kGodexNoMemory = 251,
    kGodexNoTemplate = 252,
    kGodexPrintFailed = 253,
    kGodexBadData = 254,
    kGodexNoAnswer = 255,
};

CDeviceRegistrar g_registrar(CSGodex::kEqType, [](const EquipmentRecord& row, int penny) {
    // The printer is always eqInfo's fourth field, whatever the interface.
    const devkit::LabelPrinterInfo info = devkit::LabelPrinterInfo::Parse(row.eqInfo);
    return std::make_shared<CSGodex>(row.eqId, row.sectionId.c_str(), penny, row.mode, info.deviceName,
                                     info.footer1, info.footer2, row.eqData);
});

}  // namespace

// The queue name is cut to 255 bytes and the footers to kLabelFooterWidth. An empty template is
// accepted here and refused later by Render.
CSGodex::CSGodex(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& printer,
                 const std::string& footer1, const std::string& footer2, const std::vector<uint8_t>& tpl)
    : ICashReg(eqId, sectionId, penny, eqMode), m_printer(printer.substr(0, 255)), m_footer1(footer1.substr(0, devkit::kLabelFooterWidth)),
      m_footer2(footer2.substr(0, devkit::kLabelFooterWidth)), m_template(tpl.begin(), tpl.end()) {}

int CSGodex::Status() { return devkit::PrinterOnline(m_printer) ? 0 : kGodexNoAnswer; }

std::string CSGodex::GetErrorText() {
    // Negative codes belong to the base class; this device's own codes are 251 to 255.
    if (lastError < 0) return ICashReg::GetErrorText();
    switch (lastError) {
    case kGodexNoMemory: return "Ошибка выделения памяти";
    case kGodexNoTemplate: return "Неверный формат этикетки";
    case kGodexPrintFailed: return "Ошибка печати этикетки";
    case kGodexBadData: return "Приняты ошибочные данные";
    case kGodexNoAnswer: return "Оборудование не отвечает";
    default: return "Неизвестная ошибка";
    }
}

void CSGodex::GetInfo(std::string& info, size_t size, int& flag) {
    if (Status() != 0) {
        info.clear();
        flag = 0;
        return;
    }
    info = devkit::BufferText("Godex", size);
    flag = 1;
}

bool CSGodex::PrintLabels() {
    // An offline queue is reported before the database is asked for anything.
    lastError = Status();
    if (lastError != 0) return false;
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->PrintLabelRows(this);
}

bool CSGodex::Render(const LabelRecord& label, std::string& text) {
    if (m_template.empty()) {
        lastError = kGodexNoTemplate;
        return false;
    }
    GodexValues values;
    values[kGodexName1] = label.lines[0];
    values[kGodexName2] = label.lines[1];
    values[kGodexPlu] = label.plu;
    for (size_t i = 0; i < 12; ++i) values[kGodexInfo1 + i] = label.lines[2 + i];
    values[kGodexPrice] = devkit::LabelPriceText(label.price, penny != 0);
    values[kGodexDate] = devkit::LabelDateText(label.bestBefore);
    values[kGodexCopies] = Format("%d", label.q);
    values[kGodexFooter1] = m_footer1;
    values[kGodexFooter2] = m_footer2;
    devkit::LabelFieldCut cut;
    const bool rendered = RenderGodexTemplate(m_template, values, text, &cut);
    // Tested before the general failure, because rendering also returns false for a field that is
    // too narrow; the other order would report a print error and lose the field's name.
    if (!cut.name.empty()) return devkit::RefuseLabel(*this, label.plu, cut);
    // Empty text counts as a failure, so no blank job reaches the queue.
    if (!rendered || text.empty()) {
        lastError = kGodexPrintFailed;
        return false;
    }
    return true;
}

bool CSGodex::CheckLabel(const LabelRecord& label) {
    std::string text;
    return Render(label, text);
}

bool CSGodex::PrintLabel(const LabelRecord& label) {
    // Checked again for every label, since the queue can go offline between two rows. This also
    // resets lastError to 0 before rendering.
    lastError = Status();
    if (lastError != 0) return false;
    std::string text;
    if (!Render(label, text)) return false;
    devkit::CRawPrintJob job(m_printer);
    if (!job.Start("Label")) {
        lastError = kGodexPrintFailed;
        return false;
    }
    job.Add(text);
    if (!job.Finish()) {
        lastError = kGodexPrintFailed;
        return false;
    }
    return true;
}
