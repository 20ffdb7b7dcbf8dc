#include "server/external/ecsat/ecsat.h"

#include "server/devkit/vendor_component.h"

namespace {

// Copies a component's text and hands it back to the component.
bool TakeText(char* text, EcsatReleaseText release, std::string& out) {
    if (!text) return false;
    out = text;
    release(text);
    return true;
}

}  // namespace

bool CallEcsatComponent(const std::string& componentName, const std::string& terminalId, int32_t operation,
                        int64_t amount, const char* currency, const std::string& text, EcsatResult& result) {
    result = EcsatResult{};
    devkit::CVendorComponent component;
    if (!component.Load(componentName)) return false;
    auto pass = reinterpret_cast<EcsatPassOperation>(component.Symbol(kEcsatPassOperation));
    auto release = reinterpret_cast<EcsatReleaseText>(component.Symbol(kEcsatReleaseText));
    if (!pass || !release) return false;
    const uint64_t units = uint64_t(amount);
    char* errorText = nullptr;
    char* slip = nullptr;
    char* code = nullptr;
    pass(terminalId.c_str(), operation, uint32_t(units & 0xFFFFFFFFu), uint32_t(units >> 32), currency, text.c_str(),
         &result.resultCode, &errorText, &result.copies, &slip, &code);
    TakeText(errorText, release, result.errorText);
    result.hasSlip = TakeText(slip, release, result.slip);
    result.hasOperationCode = TakeText(code, release, result.operationCode);
    return true;
}
