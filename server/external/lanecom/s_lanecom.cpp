/*
 * Offers the Lanecom terminal's link as a cash register that can only sell. The factory function
 * checks the answer time from the settings row and gives it to the link, which is a member of the
 * device. A sale is checked here, sent through the link's exchange, and judged first by the
 * terminal's answer code and then by the outcome of the exchange. Only a sale that passes both
 * tests writes a history row.
 */
#include "server/external/lanecom/s_lanecom.h"

#include <limits>

#include "common/format.h"
#include "server/control/device_factory.h"
#include "server/devkit/payment_terminal.h"

namespace {

std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto seconds = int(settings.Compsw(0, devkit::kMaxAnswerSeconds));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSLanecom>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber, seconds);
}
CDeviceRegistrar g_registrar(CSLanecom::kEqType, Make);

}  // namespace

CSLanecom::CSLanecom(int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t netNumber, int timeoutSeconds)
    : ICashReg(eqId, sectionId, penny, mode), m_link(netNumber, timeoutSeconds) {}

CSLanecom::~CSLanecom() = default;

std::string CSLanecom::GetName() { return "ПТ \"Lanecom\""; }

// Codes from 101 up are kLanecomStatusBase plus the status byte of the answer: status 2 arrives
// here as 102.
std::string CSLanecom::GetErrorText() {
    switch (lastError) {
    case kLanecomLinkLost: return "Связь с БТ прервана";
    case kLanecomOverflow: return "Переполнение буфера";
    case kLanecomBadData: return "Ошибочные данные";
    case kLanecomLinkError: return "Ошибка связи с БТ";
    case kLanecomBusy: return "БТ занят";
    case kLanecomTimeout: return "Тайм-аут приема";
    case kLanecomNotSupported: return "Операция не поддерживается";
    case 101: return "Ошибка без реверса";
    case 102: return "Требуется реверс";
    case 103: return "Занят";
    case 110: return "Ошибка формата";
    case 112: return "Тайм-аут";
    case 113: return "Устр-во не работает";
    case 114: return "Нарушение безопасн.";
    case 115: return "Неверна версия ПО";
    case kTerminalError: return m_terminalText;
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

void CSLanecom::GetInfo(std::string& info, size_t size, int& flag) {
    // The name is cut to size - 1 characters: a size of 5 gives "LANE", a size of 0 or 1 nothing.
    info = std::string("LANECOM").substr(0, size ? size - 1 : 0);
    flag = m_link.Ping() ? 1 : 0;
}

bool CSLanecom::Payment(int operation, double amount, std::string&, size_t, int* resultCode, int*, std::string*) {
    lastError = 0;
    if (resultCode) *resultCode = 0;
    if (operation == devkit::kPayCloseDay) return true;   // the terminal closes its day by itself
    if (operation != devkit::kPaySale) {
        lastError = kLanecomNotSupported;
        return false;
    }
    // The sale's amount is a text of its own width, but has no sign to give.
    int64_t units = 0;
    if (!devkit::MinorUnitsIn(amount, penny, std::numeric_limits<int64_t>::max(), units)) {
        lastError = kLanecomBadData;
        return false;
    }
    LanecomAnswer answer;
    const int result = m_link.Exchange(amount, penny == 1, answer);
    const bool completed = result == kLanecomDone || result >= kLanecomStatusBase;
    // The caller's code is set only when the terminal answered; after a busy link or a time-out it
    // stays 0.
    if (resultCode && completed) *resultCode = answer.code;
    // The code goes first because a completed exchange can still be a refusal: result 0 with code
    // 5 fails with the terminal's message. Where no fields were read the code is 0, and the result
    // below decides.
    if (answer.code != 0) {
        lastError = kTerminalError;
        m_terminalText = answer.message;
        return false;
    }
    if (result != kLanecomDone) {
        lastError = result;
        return false;
    }
    // The row is the terminal's record; a failed write does not undo the payment.
    devkit::WritePaymentHistory(*this, operation, amount, Format("%d/%d", answer.a, answer.b),
                                Format("%u", unsigned(m_link.terminal)));
    return true;
}
