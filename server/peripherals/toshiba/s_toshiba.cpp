/*
 * Turns label records into command lines and sends them to a label printer through a port file or
 * a print queue. A registered factory builds the device from an equipment row, and PrintLabels
 * hands the device to the SQL manager to run its label rows. For one label, PrintLabel checks the
 * record, opens the channel, writes the lines in order and closes it. The two channels differ in
 * timing: a port file takes each line at once, while a queue job collects them and is submitted in
 * Close. Each failing step leaves its reason in lastError, which GetErrorText turns into text.
 */
#include "server/peripherals/toshiba/s_toshiba.h"

#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/transport/serial.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/label_printer.h"
#include "server/peripherals/toshiba/toshiba.h"

namespace {

// The codes are positive because GetErrorText passes values below zero, such as the shared SQL
// error, to the base class.
enum ToshibaError : int {
    kToshibaSendFailed = 1,
    kToshibaBadLayout = 2,
    kToshibaNoStatus = 3,
    kToshibaNoAnswer = 4,
};

constexpr const char* kSwitchedOff = "ОТКЛ.";

CDeviceRegistrar g_registrar(CSToshiba::kEqType, [](const EquipmentRecord& row, int penny) -> std::shared_ptr<ICashReg> {
    // Only a port file or a print queue reaches this printer.
    if (row.interface != 2 && row.interface != 6) return nullptr;
    // With interface 2 the device name is the row's port number; with 6 it is the name parsed from
    // eqInfo. Footers come from eqInfo in both cases.
    const devkit::LabelPrinterInfo info = devkit::LabelPrinterInfo::Parse(row.eqInfo);
    CRowSettings settings(row);
    const uint8_t layout = settings.LabelLayout(info.layout);
    if (!settings.Fits()) return nullptr;
    auto device = std::make_shared<CSToshiba>(row.eqId, row.sectionId.c_str(), penny, row.mode,
                                              row.interface == 2 ? row.portNumber : info.deviceName, layout,
                                              info.footer1, info.footer2);
    // Told once each time the device is made, as a serial port's empty value is.
    if (const std::string refusal = device->EmptyPortValue(); !refusal.empty())
        LogPrint("[Toshiba] %s", refusal.c_str());
    return device;
});

}  // namespace

// m_job is built from m_deviceName, which works because the class declares the name first and
// members are initialised in declaration order. Moving m_job above the name would hand it an
// unconstructed string.
CSToshiba::CSToshiba(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& deviceName,
                     uint8_t layout, const std::string& footer1, const std::string& footer2)
    : ICashReg(eqId, sectionId, penny, eqMode), m_deviceName(deviceName.substr(0, 255)), m_layout(layout),
      m_footer1(footer1.substr(0, 30)), m_footer2(footer2.substr(0, 30)), m_job(m_deviceName) {
    m_portFileMode = m_deviceName == kSwitchedOff || m_deviceName.compare(0, 3, "LPT") == 0 ||
                     (!m_deviceName.empty() && m_deviceName[0] == '/');
}

std::string CSToshiba::GetErrorText() {
    if (lastError < 0) return ICashReg::GetErrorText();
    switch (lastError) {
    case kToshibaSendFailed: return "Ошибка передачи данных";
    case kToshibaBadLayout: return "Неверный формат этикетки";
    case kToshibaNoStatus: return "Ошибка получения статуса";
    case kToshibaNoAnswer: return m_emptyPortValue ? EmptyPortValueText(m_deviceName) : "Оборудование не отвечает";
    default: return "Неизвестная ошибка";
    }
}

bool CSToshiba::PrintLabels() {
    lastError = 0;
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->PrintLabelRows(this);
}

// Looks at the port value at the time of the call, unlike m_emptyPortValue, which remembers how
// the last Open ended.
std::string CSToshiba::EmptyPortValue() const {
    const bool empty = m_portFileMode && m_deviceName != kSwitchedOff && devkit::PortFileValueEmpty(m_deviceName);
    return empty ? EmptyPortValueText(m_deviceName) : std::string();
}

bool CSToshiba::Open() {
    m_emptyPortValue = false;
    if (m_portFileMode) {
        if (m_deviceName == kSwitchedOff || !m_portFile.Open(devkit::PortFilePath(m_deviceName))) {
            m_emptyPortValue = m_deviceName != kSwitchedOff && devkit::PortFileValueEmpty(m_deviceName);
            lastError = kToshibaNoAnswer;
            return false;
        }
        return true;
    }
    // Drops whatever an earlier label left in the job, so that its lines cannot end up in this
    // one.
    m_job.Abort();
    // Opening the queue fails, as the printer's own open does, for a name that is no queue and
    // for a queue that no print server can be reached for or that the server does not know.
    if ((!devkit::ValidPrinterName(m_deviceName) && m_deviceName.rfind("ipp://", 0) != 0) ||
        devkit::QueueState(m_deviceName) == devkit::PrinterState::Missing) {
        lastError = kToshibaNoAnswer;
        return false;
    }
    return m_job.Start("Label");
}

// A port file has taken its lines already, so closing it cannot fail the label. For a queue this
// is the step that decides whether the label went through.
bool CSToshiba::Close() {
    if (m_portFileMode) {
        m_portFile.Close();
        return true;
    }
    // The queue takes the label only when the whole job went through.
    if (m_job.Active() && !m_job.Finish()) {
        lastError = kToshibaSendFailed;
        return false;
    }
    return true;
}

bool CSToshiba::Write(const std::string& line) {
    if (line.empty()) {
        lastError = kToshibaSendFailed;
        return false;
    }
    if (m_portFileMode ? !m_portFile.IsOpen() : !m_job.Active()) {
        lastError = kToshibaNoAnswer;
        return false;
    }
    lastError = 0;
    const devkit::PrinterState state = m_portFileMode ? m_portFile.State() : devkit::QueueState(m_deviceName);
    if (state != devkit::PrinterState::Online) {
        // Offline is reported as no answer; any other state that is not Online is reported as a
        // failed status request.
        lastError = state == devkit::PrinterState::Offline ? kToshibaNoAnswer : kToshibaNoStatus;
        return false;
    }
    // The line builder leaves out the terminating zero, so it is added here. It has to be appended
    // as a counted string, because a plain "\0" literal would add nothing.
    const std::string bytes = line + std::string(1, '\0');
    if (m_portFileMode) {
        if (!m_portFile.Write(bytes)) {
            m_portFile.Close();
            lastError = kToshibaSendFailed;
            return false;
        }
        return true;
    }
    m_job.Add(bytes);
    return true;
}

// Runs before the channel is opened, so a refused label sends nothing. A base line of 0 marks an
// unknown layout. The copies check matters because %04d sets a minimum width: 10000 copies would
// print five digits into a four-digit field.
bool CSToshiba::CheckLabel(const LabelRecord& label) {
    if (ToshibaBaseLine(m_layout) == 0) {
        lastError = kToshibaBadLayout;
        return false;
    }
    return devkit::CheckLabelPrice(*this, label, kToshibaPriceWidth) &&
           devkit::CheckLabelCopies(*this, label, kToshibaCopiesDigits);
}

bool CSToshiba::PrintLabel(const LabelRecord& label) {
    if (!CheckLabel(label)) return false;
    // The cleaned footers are stored back into the members. Repeating this for the next label is
    // harmless, since cleaned text passes through unchanged.
    m_footer1 = ToshibaValueText(m_footer1, true);
    m_footer2 = ToshibaValueText(m_footer2, true);
    const ToshibaLabelTexts texts{devkit::LabelPriceText(label.price, penny != 0), m_footer1, m_footer2};
    if (!Open()) return false;
    bool ok = true;
    for (const std::string& line : ToshibaLabelLines(m_layout, label, texts))
        if (ok) ok = Write(line);
    if (!ok) {
        // Both channels are cleaned up without asking which one is in use. Aborting the job here,
        // instead of calling Close, keeps a partial label from being submitted.
        m_job.Abort();
        m_portFile.Close();
        return false;
    }
    return Close();
}
