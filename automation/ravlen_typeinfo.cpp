/*
 * Describes the object's methods in one constant table and converts loosely typed call arguments
 * to the types that table declares. A late-bound call looks its method up by id, takes the
 * parameter count and types from the entry, and passes each argument through CoerceRavlenArg.
 * There the wanted type picks the route: text is taken only from text, amounts go through
 * AmountOf, and the rest through WholeOf and then a range check. The helpers report an Arg, which
 * ResultOf turns into a result code.
 */
#include "automation/ravlen_typeinfo.h"

#include <strings.h>

#include <cmath>

#include "automation/arguments.h"

namespace {
constexpr uint16_t STR = RAVLEN_VT_STR, UI4 = RAVLEN_VT_UI4, UI2 = RAVLEN_VT_UI2, UI1 = RAVLEN_VT_UI1,
                   R8 = RAVLEN_VT_R8, BOOL_ = RAVLEN_VT_BOOL;

// Methods with the same signature share one of these lists. The order is the order of a caller's
// arguments, and the type decides which RavlenArg field is filled (str, b, r8 or ui), so a change
// here must be matched in Dispatch.
const RavlenParamInfo kAddress[] = {{"host", STR}, {"port", UI2}};
const RavlenParamInfo kEqMarked[] = {{"eqId", UI4}, {"onlyMarked", BOOL_}};
const RavlenParamInfo kEq[] = {{"eqId", UI4}};
const RavlenParamInfo kEqCashier[] = {{"eqId", UI4}, {"pswCashier", STR}};
const RavlenParamInfo kEqCashierSumma[] = {{"eqId", UI4}, {"pswCashier", STR}, {"summa", R8}};
const RavlenParamInfo kEqReport[] = {{"eqId", UI4}, {"pswAdmin", STR}, {"reportType", UI1}};
const RavlenParamInfo kEqTicket[] = {{"eqId", UI4}, {"pswCashier", STR}, {"ticketType", UI1}, {"nal", R8},
                                     {"check", R8},  {"credit", R8},     {"credCard", R8}};
const RavlenParamInfo kEqDate[] = {{"eqId", UI4}, {"day", UI2}, {"month", UI2}, {"year", UI2}};
const RavlenParamInfo kEqTime[] = {{"eqId", UI4}, {"hour", UI2}, {"minute", UI2}, {"second", UI2}};
const RavlenParamInfo kEqMessage[] = {{"eqId", UI4}, {"message", STR}};

// Takes the length from the array's type, so a list and its count cannot disagree. GetNextAnswer
// has no array to measure, hence its entry written out by hand.
template <size_t N>
constexpr uint32_t Count(const RavlenParamInfo (&)[N]) { return N; }

#define RAVLEN_METHOD(id, name, params, ret) {id, #name, "method " #name, Count(params), params, ret}
// Each id must be its position plus one, because the lookup by id indexes the table directly:
// EqCashIn, id 7, sits at index 6. Dispatch switches on the same ids.
const RavlenMethodInfo kMethods[kRavlenMethodCount] = {
    RAVLEN_METHOD(1, SetServerAddress, kAddress, 0),
    RAVLEN_METHOD(2, EqSendPlu, kEqMarked, 1),
    {3, "GetNextAnswer", "method GetNextAnswer", 0, nullptr, 1},
    RAVLEN_METHOD(4, EqGetHistory, kEq, 1),
    RAVLEN_METHOD(5, EqOpenCashier, kEqCashier, 1),
    RAVLEN_METHOD(6, EqCloseCashier, kEq, 1),
    RAVLEN_METHOD(7, EqCashIn, kEqCashierSumma, 1),
    RAVLEN_METHOD(8, EqCashOut, kEqCashierSumma, 1),
    RAVLEN_METHOD(9, EqXReport, kEqReport, 1),
    RAVLEN_METHOD(10, EqZReport, kEqReport, 1),
    RAVLEN_METHOD(11, EqRepeatTicket, kEqCashier, 1),
    RAVLEN_METHOD(12, EqPrintTicket, kEqTicket, 1),
    RAVLEN_METHOD(13, EqGetDate, kEq, 1),
    RAVLEN_METHOD(14, EqGetTime, kEq, 1),
    RAVLEN_METHOD(15, EqSetDate, kEqDate, 1),
    RAVLEN_METHOD(16, EqSetTime, kEqTime, 1),
    RAVLEN_METHOD(17, EqPrintLabel, kEq, 1),
    RAVLEN_METHOD(18, EqGetInfo, kEq, 1),
    RAVLEN_METHOD(19, EqSendClient, kEqMarked, 1),
    RAVLEN_METHOD(20, EqOpenCashDrawer, kEqCashier, 1),
    RAVLEN_METHOD(21, EqSendToDisplay, kEqMessage, 1),
    RAVLEN_METHOD(22, EqGetDrawerSumma, kEqCashier, 1),
};
#undef RAVLEN_METHOD

using automation::Arg;

RAVLEN_HRESULT ResultOf(Arg arg) {
    return arg == Arg::Fits ? RAVLEN_S_OK : arg == Arg::Malformed ? RAVLEN_DISP_E_TYPEMISMATCH : RAVLEN_DISP_E_OVERFLOW;
}

// The variant as a whole number: a text by the strict reader, a double only when it has no
// fraction. Never rounded: an eqId of 2.5 would reach device 2, a report type of 0.6 type 1.
Arg WholeOf(const RavlenVariant& in, long long& out) {
    switch (in.vt) {
    case RAVLEN_VT_I4: out = in.value.i4; return Arg::Fits;
    case RAVLEN_VT_UI1: out = in.value.ui1; return Arg::Fits;
    case RAVLEN_VT_UI2: out = in.value.ui2; return Arg::Fits;
    case RAVLEN_VT_UI4: out = in.value.ui4; return Arg::Fits;
    // True counts as -1, so for an unsigned parameter it ends as an overflow, while false passes
    // as 0.
    case RAVLEN_VT_BOOL: out = in.value.boolVal ? -1 : 0; return Arg::Fits;
    case RAVLEN_VT_R8: {
        const double number = in.value.r8;
        // Infinity equals its own trunc, so without the finite test it would be reported as out of
        // range and not as malformed.
        if (!std::isfinite(number) || std::trunc(number) != number) return Arg::Malformed;
        // Beyond every parameter's range; the bound keeps the conversion defined.
        if (std::fabs(number) > 1e18) return Arg::Outside;
        out = static_cast<long long>(number);
        return Arg::Fits;
    }
    case RAVLEN_VT_STR: {
        bool overflow = false;
        if (!in.value.str || !ReadWhole(in.value.str, out, overflow)) return Arg::Malformed;
        // A text that is a number but too large is Outside, which gives the caller the overflow
        // code and not a type mismatch.
        return overflow ? Arg::Outside : Arg::Fits;
    }
    default: return Arg::Malformed;
    }
}

// The variant as an amount the command line carries exactly (automation/arguments.h).
Arg AmountOf(const RavlenVariant& in, double& out) {
    if (in.vt == RAVLEN_VT_STR) return in.value.str ? automation::ReadAmount(in.value.str, out) : Arg::Malformed;
    long long whole = 0;
    // Text has been dealt with above and doubles skip this test, so what fails here is a variant
    // type WholeOf does not take.
    if (in.vt != RAVLEN_VT_R8 && WholeOf(in, whole) != Arg::Fits) return Arg::Malformed;
    const double amount = in.vt == RAVLEN_VT_R8 ? in.value.r8 : double(whole);
    std::string line;
    // Only the verdict matters; the formatted text is dropped. out is written after the check, so
    // a refused amount leaves it unchanged.
    if (!automation::AmountOnLine(amount, line)) return Arg::Outside;
    out = amount;
    return Arg::Fits;
}

uint32_t MaxOf(uint16_t vt) {
    return vt == RAVLEN_VT_UI1 ? 0xFF : vt == RAVLEN_VT_UI2 ? 0xFFFF : 0xFFFFFFFFu;
}
}  // namespace

const RavlenMethodInfo* RavlenMethods() { return kMethods; }

// The scan ignores case, and the entry returned carries the table's own spelling.
const RavlenMethodInfo* FindRavlenMethod(const char* name) {
    if (!name) return nullptr;
    for (const auto& m : kMethods)
        if (::strcasecmp(m.name, name) == 0) return &m;
    return nullptr;
}

const RavlenMethodInfo* FindRavlenMethod(int32_t dispId) {
    // Ids run from 1 without gaps, so this test alone keeps the index inside the table.
    if (dispId < 1 || dispId > int32_t(kRavlenMethodCount)) return nullptr;
    return &kMethods[dispId - 1];
}

RAVLEN_HRESULT CoerceRavlenArg(const RavlenVariant& in, uint16_t vt, RavlenArg& out) {
    if (vt == RAVLEN_VT_STR) {
        // A number is not formatted into text: a password given as the number 1234 is a type
        // mismatch.
        if (in.vt != RAVLEN_VT_STR) return RAVLEN_DISP_E_TYPEMISMATCH;
        out.str = in.value.str ? in.value.str : "";
        return RAVLEN_S_OK;
    }
    // Only these two words are special. Other text falls through to WholeOf, so "1" gives true and
    // "yes" a type mismatch.
    if (vt == RAVLEN_VT_BOOL && in.vt == RAVLEN_VT_STR && in.value.str) {
        if (::strcasecmp(in.value.str, "true") == 0) return out.b = RAVLEN_TRUE, RAVLEN_S_OK;
        if (::strcasecmp(in.value.str, "false") == 0) return out.b = RAVLEN_FALSE, RAVLEN_S_OK;
    }
    // Must come before WholeOf, which would refuse an amount with a fraction such as 12.5.
    if (vt == RAVLEN_VT_R8) return ResultOf(AmountOf(in, out.r8));
    long long number = 0;
    if (Arg arg = WholeOf(in, number); arg != Arg::Fits) return ResultOf(arg);
    switch (vt) {
    case RAVLEN_VT_BOOL: out.b = number != 0 ? RAVLEN_TRUE : RAVLEN_FALSE; return RAVLEN_S_OK;
    case RAVLEN_VT_UI1:
    case RAVLEN_VT_UI2:
    case RAVLEN_VT_UI4:
        // For a UI2 port, 65535 passes and 65536 overflows; without the test the cast in Dispatch
        // would turn 65536 into port 0.
        if (number < 0 || number > (long long)MaxOf(vt)) return RAVLEN_DISP_E_OVERFLOW;
        out.ui = uint32_t(number);
        return RAVLEN_S_OK;
    default: return RAVLEN_DISP_E_TYPEMISMATCH;
    }
}
