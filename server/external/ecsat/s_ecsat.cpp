/*
 * Drives a payment terminal as a device: Payment translates the operation and amount, calls the
 * component in its library or object form, and sorts the answer into success, refusal, load
 * failure or cut. A success is then recorded as a payment or a closed day, except for service
 * operations. A refusal's text is kept in m_componentError, from which GetErrorText returns it.
 */
#include "server/external/ecsat/s_ecsat.h"

#include <limits>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/devkit/payment_terminal.h"
#include "server/external/ecsat/ecsat.h"

namespace {

CDeviceRegistrar g_registrar(CSEcsat::kEqType, [](const EquipmentRecord& row, int penny) {
    // The row's interface picks the form once, for the life of the device.
    return std::make_shared<CSEcsat>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber, row.eqInfo,
                                     row.interface == CSEcsat::kInterfaceOle);
});

constexpr size_t kTerminalIdChars = 8;
constexpr size_t kComponentChars = 255;
constexpr size_t kErrorChars = 255;
constexpr int32_t kLastSuccess = 99;

// The component operation of each payment operation 0 to 5.
constexpr int32_t kOperations[] = {kEcsatSale, kEcsatCloseDay, kEcsatCancel, kEcsatCancel, kEcsatService,
                                   kEcsatRefund};

}  // namespace

CSEcsat::CSEcsat(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& factoryNumber,
                 const std::string& eqInfo, bool com)
    : ICashReg(eqId, sectionId, penny, mode),
      m_terminalId(factoryNumber.substr(0, kTerminalIdChars)),
      m_component(eqInfo.substr(0, kComponentChars)),
      m_com(com) {}

std::string CSEcsat::GetName() { return "ПТ \"Ecsat\""; }

std::string CSEcsat::GetErrorText() {
    switch (lastError) {
    case kLoadFailed: return "Ошибка загрузки DLL";
    case kNotSupported: return "Операция не поддерживается";
    case kOleFailed: return "Ошибка OLE объекта";
    case kTimedOut: return "Тайм-аут";
    // The wording is the component's own, saved by the last refused Payment.
    case kRefused: return m_componentError;
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

bool CSEcsat::Service(const std::string& command, std::string& answer, size_t answerSize) {
    return devkit::RunTerminalService(*this, command, answer, answerSize, kNotSupported);
}

// text works both ways: it carries the caller's text in and the component's operation code out.
bool CSEcsat::Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode,
                      int* copies, std::string* slip) {
    lastError = 0;
    // Changed again only on a refusal, so a success code such as 5 is not passed on and the caller
    // sees 0.
    if (resultCode) *resultCode = 0;
    // Also guards the index into kOperations below.
    if (operation < 0 || operation > devkit::kPayRefund) {
        lastError = kNotSupported;
        return false;
    }
    // The component's numbering differs: operation 1 becomes 7 (close day) and 5 becomes 3
    // (refund), while 2 and 3 both become a cancel.
    const int32_t componentOperation = kOperations[operation];
    int64_t units = 0;
    // Every call carries the amount in its two 32-bit halves: what a signed 64-bit number does not
    // hold is refused, not clamped to its end.
    if (!devkit::MinorUnitsIn(amount, penny, std::numeric_limits<int64_t>::max(), units)) {
        lastError = kErrData;
        return false;
    }
    const EcsatRequest request{m_terminalId, componentOperation, units, devkit::CurrencyText(penny), text};
    EcsatResult r;
    devkit::ComponentCall call = devkit::ComponentCall::Done;
    if (m_com) {
        EcsatObjectError error;
        call = CallEcsatObject(m_component, request, r, error);
        // Only this form gives a reason for not loading, so it is logged here; lastError carries
        // just the general code.
        if (call == devkit::ComponentCall::NotLoaded) {
            LogPrint("[ПТ \"Ecsat\"] %s", Format("OLE Error (%08X): %s", error.code, error.description.c_str()).c_str());
            lastError = kOleFailed;
            return false;
        }
    } else if ((call = CallEcsatComponent(m_component, request, r)) == devkit::ComponentCall::NotLoaded) {
        lastError = kLoadFailed;
        return false;
    }
    // The wait ended without an answer, so r holds nothing to judge and no history is written.
    if (call == devkit::ComponentCall::Cut) {
        lastError = kTimedOut;
        return false;
    }
    // 0 to 99 is success; negative codes and those from 100 up are refusals.
    const bool success = r.resultCode >= 0 && r.resultCode <= kLastSuccess;
    if (success) {
        m_componentError.clear();
    } else {
        if (resultCode) *resultCode = r.resultCode;
        m_componentError = r.errorText.substr(0, kErrorChars);
        lastError = kRefused;
    }
    // Copies and slip are handed over for a refusal too. The caller's slip stays untouched when
    // the component gave none.
    if (copies) *copies = r.copies;
    if (r.hasSlip && slip) *slip = r.slip;
    if (success) {
        if (componentOperation == kEcsatCloseDay) {
            devkit::MarkClosedDay(*this);
        } else if (componentOperation != kEcsatService) {
            // A reversal is recorded under the ticket the caller named, other payments under the
            // new code. This must come before text is overwritten below.
            const std::string ticket = devkit::IsReversal(operation) ? text : r.operationCode;
            devkit::WritePaymentHistory(*this, operation, amount, ticket, m_terminalId);
        }
    }
    // textSize counts a closing zero, so 10 leaves room for 9 characters; 0 leaves text as it was.
    if (textSize > 0) text = r.operationCode.substr(0, textSize - 1);
    return success;
}
