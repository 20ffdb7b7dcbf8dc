#pragma once
// The type information of IRavlen, held once: method names, dispatch ids, argument types and
// help strings. Late binding (names to ids, argument conversion) reads it, and so do the
// registration's descriptions.
#include <cstdint>
#include <string>

#include "automation/include/oravlen.h"

inline constexpr const char* kTypeLibHelp = "ORavlen 1.0 Type Library";
inline constexpr const char* kTypeLibName = "ORavlenLib";
inline constexpr const char* kTypeLibVersion = "1.0";
inline constexpr const char* kClassHelp = "Ravlen Class";
inline constexpr const char* kInterfaceName = "IRavlen";
inline constexpr const char* kInterfaceHelp = "IRavlen Interface";
inline constexpr uint32_t kRavlenMethodCount = 22;

const RavlenMethodInfo* RavlenMethods();
// Case-insensitive lookup; null when there is no such method.
const RavlenMethodInfo* FindRavlenMethod(const char* name);
const RavlenMethodInfo* FindRavlenMethod(int32_t dispId);

// One argument converted to its parameter's type.
struct RavlenArg {
    std::string str;
    double r8 = 0;
    uint32_t ui = 0;
    RAVLEN_BOOL b = RAVLEN_FALSE;
};
// S_OK, DISP_E_TYPEMISMATCH (no reading as that type) or DISP_E_OVERFLOW (out of range). A text is
// read as a number by the strict reader (no blank, hex, exponent or comma); a whole parameter takes
// no fraction, from a text or a double; an amount takes what the command line carries exactly (two
// decimals, automation/arguments.h), its other values being out of range.
RAVLEN_HRESULT CoerceRavlenArg(const RavlenVariant& in, uint16_t vt, RavlenArg& out);
