/*
 * Turns a cash register payment into one exchange with the Epos component and its answer into an
 * error code, a slip and a history row. The factory function checks the settings row and makes no
 * device from a bad one. A payment goes through fixed stages: the amount is converted, the request
 * built, the component called, the result code judged, and the remaining elements read before
 * anything is recorded. Each failure leaves its code in lastError, from which the error text is
 * later chosen, so that text is meaningful only until the next payment.
 */
#include "server/external/epos/s_epos.h"

#include <cstdlib>
#include <limits>
#include <tuple>

#include "common/strict_number.h"
#include "server/control/device_factory.h"
#include "server/devkit/payment_terminal.h"
#include "server/external/epos/epos.h"

namespace {

constexpr size_t kTerminalIdChars = 8;

// The terminal id is factoryNumber, at most 8 characters, sent as a number ("%03d"): a longer or
// malformed one would send another terminal's id.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    // Refuse does not leave the function: the refusal is meant to show in Fits below, which ends
    // in a null device.
    if (row.factoryNumber.size() > kTerminalIdChars)
        settings.Refuse(EqFactoryNumberLabel(row.eqType), row.factoryNumber, "не более 8 цифр");
    const long long terminal = settings.FactoryNumber(0, MaxOfDigits(int(kTerminalIdChars)));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSEpos>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber, int(terminal),
                                    row.eqInfo);
}
CDeviceRegistrar g_registrar(CSEpos::kEqType, Make);
constexpr size_t kComponentChars = 255;
constexpr size_t kNumberSize = 20;    // 19 characters
constexpr size_t kTextSize = 256;     // 255 characters

}  // namespace

CSEpos::CSEpos(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& factoryNumber,
               int terminal, const std::string& eqInfo)
    : ICashReg(eqId, sectionId, penny, mode),
      m_terminalId(factoryNumber.substr(0, kTerminalIdChars)),
      m_terminal(terminal),
      m_component(eqInfo.substr(0, kComponentChars)) {}

std::string CSEpos::GetName() { return "ПТ \"Epos\""; }

// A refusal shows the text the component sent, kept by Payment in m_answerText. Negative codes
// belong to the base class.
std::string CSEpos::GetErrorText() {
    switch (lastError) {
    case kEposLoadFailed: return "Ошибка загрузки DLL";
    case kEposNotSupported: return "Операция не поддерживается";
    case kEposNoAnswer: return "Ответ пустой";
    case kEposBadAnswer: return "Ошибка в ответе";
    case kEposTimedOut: return "Тайм-аут";
    case kEposBadCall: return "Ошибка в параметрах вызова";
    case kEposRefused: return m_answerText;
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

bool CSEpos::Service(const std::string& command, std::string& answer, size_t answerSize) {
    return devkit::RunTerminalService(*this, command, answer, answerSize, kEposNotSupported);
}

// text works both ways: it brings the code of the operation to cancel and takes back the
// OriginalCode of a successful answer. Failures before the result code is judged leave it
// untouched; later ones empty it.
bool CSEpos::Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode,
                     int* copies, std::string* slip) {
    lastError = 0;
    if (resultCode) *resultCode = 0;
    int64_t units = 0;
    // The amount line is signed 64 bits: what does not fit is refused, not clamped to its end.
    if (EposSendsAmount(operation) &&
        !devkit::MinorUnitsIn(amount, penny, std::numeric_limits<int64_t>::max(), units)) {
        lastError = kEposBadCall;
        return false;
    }
    const std::string request = BuildEposRequest(operation, m_terminal,
                                                 devkit::CurrencyText(penny), units, text);
    if (request.empty()) {
        lastError = kEposNotSupported;
        return false;
    }
    std::string answer;
    bool hasAnswer = false;
    int32_t returned = 0;
    const devkit::ComponentCall call = CallEposComponent(m_component, request, answer, hasAnswer, returned);
    if (call != devkit::ComponentCall::Done) {
        lastError = call == devkit::ComponentCall::Cut ? kEposTimedOut : kEposLoadFailed;
        return false;
    }
    // A null pointer stands for "no answer", which GetEposTagValue reports apart from an answer
    // that lacks the element.
    const std::string* given = hasAnswer ? &answer : nullptr;
    std::string value;
    int error = GetEposTagValue(given, "ResultCode", value, kNumberSize);
    if (error == kEposNoAnswer) {
        lastError = kEposNoAnswer;
        return false;
    }
    // An unclosed result element leaves the decision to the number the component returned.
    // A result that does not read is no decision: "0x1" or "0 " taken in part would be a success.
    long long result = error == kEposBadAnswer ? returned : 0;
    // "0" leads to the success branch and "12" to a refusal, while "0x1" is unread and ends as
    // kEposBadAnswer.
    const bool unread = error != kEposBadAnswer && !value.empty() && !ReadWholeIn(value, INT32_MIN, INT32_MAX, result);
    if (resultCode) *resultCode = int(result);
    std::string originalCode;
    if (unread) {
        lastError = kEposBadAnswer;
    } else if (result == 0) {
        // Every element is read before anything is recorded: a broken answer records nothing.
        std::string count, cheque;
        // ChequeText gets room for the length of the whole answer, the other two at most 19
        // characters each.
        for (auto [name, out, size] : {std::tuple{"ChequeCount", &count, kNumberSize},
                                       std::tuple{"ChequeText", &cheque, answer.size() + 1},
                                       std::tuple{"OriginalCode", &originalCode, kNumberSize}}) {
            if (GetEposTagValue(given, name, *out, size) != 0) {
                lastError = kEposBadAnswer;
                break;
            }
        }
        long long copyCount = 0;
        // An absent count means 0 copies; "2" gives 2, while "-1" or "2x" makes the whole answer
        // bad.
        if (lastError == 0 && !count.empty() && !ReadWholeIn(count, 0, INT32_MAX, copyCount)) lastError = kEposBadAnswer;
        if (lastError == 0) {
            m_answerText.clear();
            if (copies) *copies = int(copyCount);
            if (slip) *slip = cheque;
            if (operation == devkit::kPayCloseDay) {
                devkit::MarkClosedDay(*this);
            } else if (operation == devkit::kPaySale || devkit::IsReversal(operation)) {
                // A sale is recorded under the code just received, a reversal under the code the
                // caller gave. This must come before text is overwritten at the end.
                const std::string ticket = operation == devkit::kPaySale ? originalCode : text;
                devkit::WritePaymentHistory(*this, operation, amount, ticket, m_terminalId);
            }
        } else {
            // A broken answer must not hand out a code that was read before the fault was found.
            originalCode.clear();
        }
    } else {
        lastError = GetEposTagValue(given, "ResultText", m_answerText, kTextSize) == 0 ? kEposRefused : kEposBadAnswer;
    }
    if (textSize > 0) text = originalCode.substr(0, textSize - 1);
    return lastError == 0;
}
