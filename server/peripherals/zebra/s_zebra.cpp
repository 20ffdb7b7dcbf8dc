/*
 * Connects the label commands of CZebra to the equipment framework for two printer types that
 * share one implementation. A factory template builds either type from an equipment row and picks
 * the channel by the device name. PrintLabels takes m_use, waits until the printer is ready and
 * then hands the device to the SQL manager; GetInfo takes the same mutex for its status request.
 * CheckLabel decides whether a label fits its layout or template, and PrintLabel repeats that
 * check before it sends anything. Results are kept in lastError as printer codes or as codes set
 * by the program.
 */
#include "server/peripherals/zebra/s_zebra.h"

#include <cstdlib>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/label_printer.h"
#include "server/devkit/scale_goods.h"

using namespace std::chrono_literals;

namespace {

// Device needs the constructor of CSZebra, which CSArgox inherits. The raw pointers passed here
// point into row and info, and both outlive the constructor call.
template <class Device>
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    const devkit::LabelPrinterInfo info = devkit::LabelPrinterInfo::Parse(row.eqInfo);
    CRowSettings settings(row);
    const uint8_t layout = settings.LabelLayout(info.layout);
    if (!settings.Fits()) return nullptr;
    auto device = std::make_shared<Device>(row.eqId, row.sectionId.c_str(), penny, row.mode,
                                           CSZebra::DeviceName(row, info), layout, info.footer1.c_str(),
                                           info.footer2.c_str(), row.eqData);
    // Told once each time the device is made, as a serial port's empty value is.
    if (const std::string refusal = device->EmptyPortValue(); !refusal.empty()) device->OnError(refusal.c_str());
    return device;
}

CDeviceRegistrar g_zebra(CSZebra::kEqType, Make<CSZebra>);
CDeviceRegistrar g_argox(CSArgox::kEqType, Make<CSArgox>);

}  // namespace

// The pointer belongs to row or info and is valid only while that object lives unchanged.
// Interfaces other than 2 and 6 give null, which selects the serial line.
const char* CSZebra::DeviceName(const EquipmentRecord& row, const devkit::LabelPrinterInfo& info) {
    if (row.interface == 2) return row.portNumber.c_str();
    if (row.interface == 6) return info.deviceName.c_str();
    return nullptr;
}

// The base class receives a reference to m_port before m_port is constructed. That is allowed as
// long as the CZebra constructor just binds it, so it must not call the port.
CSZebra::CSZebra(int eqId, const char* sectionId, int penny, uint8_t eqMode, const char* deviceName, uint8_t layout,
                 const char* footer1, const char* footer2, const std::vector<uint8_t>& tpl)
    : ICashReg(eqId, sectionId, penny, eqMode), CZebra(deviceName, layout, footer1, footer2, m_port),
      m_template(tpl.begin(), tpl.end()) {}

// Members are destroyed before base classes, so m_port is gone when the CZebra destructor runs.
// That destructor must not touch m_serial.
CSZebra::~CSZebra() = default;

CSerial* CSZebra::GetSerial() { return Channel() == ZebraChannel::Serial ? &m_port : nullptr; }

void CSZebra::OnError(const char* text) {
    if (text) LogPrint("[Zebra] %s", text);
}

void CSArgox::OnError(const char* text) {
    if (text) LogPrint("[Argox] %s", text);
}

std::string CSZebra::GetErrorText() {
    if (lastError < 0) return ICashReg::GetErrorText();
    // A two-digit printer answer gives at most 99, so the codes from 252 to 255 are set by the
    // program and not read from the printer's digits.
    switch (lastError) {
    case 0: return "ОК";
    case 1: return "Синтаксическая ошибка";
    case 2: return "Объект превышает границы этикетки";
    case 3: return "Неверная длина штрих-кода";
    case 4: return "Недостаточно памяти для сохранения данных";
    case 5: return "Ошибка конфигурации памяти";
    case 6: return "Ошибка последовательного порта";
    case 7: return "Нет бумаги";
    case 8: return "Имя уже существует";
    case 9: return "Неизвестное имя";
    case 10: return "Не в режиме данных";
    case 11: return "Открыта крышка";
    case 12: return "Режим паузы";
    case 13: return "Неверный формат этикетки";
    case 50: return "Принтер занят";
    case 81: return "Резак застопорен";
    case 82: return "Ошибка датчиков бумаги";
    case 83: return "Возникло неожиданное прерывание";
    case 84: return "Превышение прогона этикетки";
    case 252: return "Ошибка выделения памяти";
    case 253: return "Ошибка печати этикетки";
    case 254: return "Приняты ошибочные данные";
    case 255: {
        const std::string refusal = PortRefusal();
        return refusal.empty() ? "Оборудование не отвечает" : refusal;
    }
    default: return "Неизвестная ошибка";
    }
}

// Asks at least once, since the deadline is tested after the status. Busy and unreadable answers
// are retried, and any other code ends the wait. A serial status request may itself take up to its
// own time-out, so the wait can run past the deadline by about one poll. The last code stays in
// lastError.
bool CSZebra::WaitReady() {
    // A printer that keeps answering "busy" must not hold the command for ever.
    const auto deadline = std::chrono::steady_clock::now() + Timeout("zebra.busy", 60000ms);
    for (;;) {
        lastError = Status();
        if (lastError == kZebraReady) return true;
        if (lastError != kZebraBusy && lastError != kZebraBadAnswer) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Timeout("zebra.busy_step", 100ms));
    }
}

bool CSZebra::PrintLabels() {
    // Held for the whole batch, so GetInfo waits until it ends. PrintLabel and CheckLabel do not
    // lock m_use; as std::mutex is not recursive, locking it there would deadlock when they run
    // inside this batch.
    std::lock_guard use(m_use);
    lastError = 0;
    if (!WaitReady()) return false;
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->PrintLabelRows(this);
}

ZebraTemplateValues CSZebra::TemplateValues(const LabelRecord& label) const {
    ZebraTemplateValues values;
    values[kFieldName1] = label.lines[0];
    values[kFieldName2] = label.lines[1];
    values[kFieldPlu] = label.plu;
    for (size_t i = 0; i < 12; ++i) values[kFieldInfo1 + i] = label.lines[2 + i];
    values[kFieldPrice] = devkit::LabelPriceText(label.price, penny != 0);
    values[kFieldDate] = devkit::LabelDateText(label.bestBefore);
    return values;
}

// The fixed layouts are checked for price width, while a template label is expanded on trial and
// the text thrown away. PrintTemplate uses the same expansion, so a value that does not fit is
// found before the channel is opened.
bool CSZebra::CheckLabel(const LabelRecord& label) {
    if (m_layout == kLayout25 || m_layout == kLayout30) return devkit::CheckLabelPrice(*this, label, kPriceWidth);
    if (m_layout != kLayoutTemplate || m_template.empty()) {
        lastError = kZebraBadLayout;
        return false;
    }
    std::string body;
    devkit::LabelFieldCut cut;
    if (TemplateBody(TemplateValues(label), m_template, body, cut)) return true;
    // A named field means that its value would be cut, and the refusal can say which one. Without
    // a name the expansion failed for another reason and gets the general print error.
    if (!cut.name.empty()) return devkit::RefuseLabel(*this, label.plu, cut);
    lastError = kZebraPrintFailed;
    return false;
}

bool CSZebra::PrintLabel(const LabelRecord& label) {
    if (!CheckLabel(label)) return false;
    // If the printer has already signalled XON, the status request is skipped.
    if (!XonSignalled() && !WaitReady()) return false;
    const int copies = std::max<int32_t>(1, label.q);
    bool ok = false;
    if (m_layout == kLayoutTemplate) {
        devkit::LabelFieldCut cut;
        ok = PrintTemplate(TemplateValues(label), copies, m_template, cut);
    } else {
        const std::string price = devkit::LabelPriceText(label.price, penny != 0);
        ok = m_layout == kLayout25 ? PrintLayout25(label.lines[0], label.lines[1], label.plu, price, copies)
                                   : PrintLayout30(label.lines[0], label.lines[1], label.plu, price, copies);
    }
    // Replaces any earlier code, so the caller sees one print error whichever step failed.
    if (!ok) lastError = kZebraPrintFailed;
    return ok;
}

void CSZebra::GetInfo(std::string& info, size_t size, int& flag) {
    std::lock_guard use(m_use);
    const int code = Status();
    // A printer that reports a fault, such as 7 for no paper, has still answered and gets its name
    // returned. Only silence or an unreadable answer clears the text and the flag.
    if (code == kZebraNoAnswer || code == kZebraBadAnswer) {
        info.clear();
        flag = 0;
        return;
    }
    info = devkit::BufferText(Info(), size);
    flag = 1;
}
