/*
 * Builds the XML request of a payment operation, runs it through the vendor component and picks
 * single elements out of the XML answer. One table, indexed by the operation number, decides which
 * optional lines a request carries; the question whether an amount is sent reads the same table,
 * so the two cannot disagree. A caller builds the request, passes it to the component call, then
 * reads the copied answer tag by tag. Nothing is kept here between calls.
 */
#include "server/external/epos/epos.h"

#include <memory>

#include "common/format.h"
#include "server/devkit/device_text.h"
#include "server/devkit/vendor_component.h"

namespace {

// The lines of each payment operation 0 to 7.
struct OperationLines {
    const char* type;
    const char* detail;   // nullptr: none
    bool amount;
    bool original;
};

// The index is the operation number, so the order must not change: 1 gives CloseDay with
// ChequeFull, 7 gives DayReport with ChequeFull, and 2 and 3 give the same Reversal request.
constexpr OperationLines kLines[] = {
    {"Sale", nullptr, true, false},          {"CloseDay", "ChequeFull", false, false},
    {"Reversal", nullptr, true, true},       {"Reversal", nullptr, true, true},
    {"Balance", nullptr, false, false},      {"Return", nullptr, true, false},
    {"DayReport", "ChequeTotals", false, false}, {"DayReport", "ChequeFull", false, false},
};

}  // namespace

std::string BuildEposRequest(int operation, int terminalId, const char* currency, int64_t amount,
                             const std::string& text) {
    if (operation < 0 || operation >= int(std::size(kLines))) return "";
    const OperationLines& l = kLines[operation];
    std::string r = "<OperationDataRq>\r\n";
    r += Format("\t<CashId>%03d</CashId>\r\n", terminalId);
    r += "\t<Scenary>Simple</Scenary>\r\n";
    r += Format("\t<Currency>%s</Currency>\r\n", currency);
    r += Format("\t<OperationType>%s</OperationType>\r\n", l.type);
    if (l.amount) r += Format("\t<Amount>%lld</Amount>\r\n", (long long)amount);
    if (l.detail) r += Format("\t<DetailReport>%s</DetailReport>\r\n", l.detail);
    if (l.original) r += "\t<OriginalCode>" + devkit::XmlText(text) + "</OriginalCode>\r\n";
    r += "</OperationDataRq>\r\n";
    return r.substr(0, kEposMaxRequest);
}

bool EposSendsAmount(int operation) {
    return operation >= 0 && operation < int(std::size(kLines)) && kLines[operation].amount;
}

int GetEposTagValue(const std::string* answer, const char* name, std::string& value, size_t size) {
    value.clear();
    if (!answer) return kEposNoAnswer;
    if (!name || size == 0) return kEposBadCall;
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    const size_t at = answer->find(open);
    // An absent element is no error: the value stays empty, and the caller cannot tell it from an
    // empty element.
    if (at == std::string::npos) return 0;
    const size_t end = answer->find(close);
    // A closing tag before the opening one closes nothing.
    if (end == std::string::npos || end < at + open.size()) return kEposBadAnswer;
    // The component writes its texts as XML: they are read back as the text they stand for.
    value = devkit::XmlPlainText(std::string_view(*answer).substr(at + open.size(), end - at - open.size()));
    // One place of size is held back, so a size of 20 keeps at most 19 characters. The cut comes
    // after decoding and cannot split an entity.
    value.resize(std::min(value.size(), size - 1));
    return 0;
}

devkit::ComponentCall CallEposComponent(const std::string& componentName, const std::string& request,
                                        std::string& answer, bool& hasAnswer, int32_t& returned) {
    answer.clear();
    hasAnswer = false;
    returned = 0;
    auto component = std::make_shared<devkit::CVendorComponent>();
    if (!component->Load(componentName)) return devkit::ComponentCall::NotLoaded;
    auto perform = reinterpret_cast<EposPerformCardOperation>(component->Symbol(kEposPerformCardOperation));
    if (!perform) return devkit::ComponentCall::NotLoaded;
    struct Outcome {
        std::string answer;
        bool hasAnswer = false;
        int32_t returned = 0;
    };
    // The outcome is shared and captured by value, like the component and the request: a call
    // still running after the wait was cut touches no local of this function.
    auto out = std::make_shared<Outcome>();
    const devkit::ComponentCall call = devkit::CallCutByStop([component, perform, request, out] {
        char* text = nullptr;
        out->returned = perform(request.c_str(), &text);
        // The text is the component's: read before the library goes.
        if (text) {
            out->answer = text;
            out->hasAnswer = true;
        }
    });
    // Only a finished call's outcome is read; otherwise the out parameters keep the empty values
    // set above.
    if (call == devkit::ComponentCall::Done) {
        answer = std::move(out->answer);
        hasAnswer = out->hasAnswer;
        returned = out->returned;
    }
    return call;
}
