// The C face of the automation object: the function table over CRavlen, late binding through
// the type information, object creation and the module's lock count.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "automation/arguments.h"
#include "automation/ravlen.h"
#include "automation/ravlen_typeinfo.h"

namespace {

// Counts the live objects: RavlenCreateObject adds one for each object it hands out, and the
// Release that deletes an object takes its one off again. DllCanUnloadNow answers from this
// number.
std::atomic<long> g_moduleLocks{0};

// refs starts at 1, the creator's own reference, so creating and then releasing once destroys the
// object. RavlenCreateObject fills in lpVtbl; nothing here does.
struct RavlenObject : IRavlen {
    std::atomic<uint32_t> refs{1};
    CRavlen impl;
};

// The cast is unchecked: p must be a pointer that RavlenCreateObject handed out, and the callers
// here test it for null first.
RavlenObject* Self(IRavlen* p) { return static_cast<RavlenObject*>(p); }
// A std::string cannot be built from a null pointer, so a null text from a C caller becomes an
// empty one.
std::string Text(const char* utf8) { return utf8 ? utf8 : ""; }

// Nothing thrown crosses the C boundary.
template <class F>
RAVLEN_HRESULT Guard(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        // Caught ahead of the catch-all, so that running out of memory keeps its own code and does
        // not turn into RAVLEN_E_FAIL.
        return RAVLEN_E_OUTOFMEMORY;
    } catch (...) {
        return RAVLEN_E_FAIL;
    }
}

// The copy comes from malloc because RavlenFreeString gives it back with free. The extra byte is
// the terminator: "OK:" is 3 characters and takes 4 bytes. retVal is written only once the
// allocation has succeeded.
RAVLEN_HRESULT CopyOut(const std::string& text, char** retVal) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return RAVLEN_E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *retVal = copy;
    return RAVLEN_S_OK;
}

// A method with a result text: S_OK hands a new text to the caller; S_FALSE leaves retVal alone.
template <class F>
RAVLEN_HRESULT Call(IRavlen* self, char** retVal, F&& method) {
    if (!self || !retVal) return RAVLEN_E_POINTER;
    // The result is built in a local string and copied out only for S_OK, so any other code, or an
    // exception, leaves the caller's retVal as it was. CopyOut runs under the same Guard.
    return Guard([&] {
        std::string ret;
        RAVLEN_HRESULT hr = method(Self(self)->impl, ret);
        return hr == RAVLEN_S_OK ? CopyOut(ret, retVal) : hr;
    });
}

uint32_t AddRef(IRavlen* self) { return self ? ++Self(self)->refs : 0; }

uint32_t Release(IRavlen* self) {
    if (!self) return 0;
    // The decremented value is kept and refs is not read again: of two threads releasing at once
    // just one sees 0, and after the delete there is no refs left to read.
    uint32_t left = --Self(self)->refs;
    if (left == 0) {
        // The object is destroyed before its lock is dropped, so DllCanUnloadNow cannot answer
        // S_OK while the destructor is still running.
        delete Self(self);
        --g_moduleLocks;
    }
    return left;
}

// There is no result text, so this goes straight to Guard; Call would refuse it for want of a
// retVal.
RAVLEN_HRESULT SetServerAddress(IRavlen* self, const char* host, uint16_t port) {
    if (!self) return RAVLEN_E_POINTER;
    return Guard([&] { return Self(self)->impl.SetServerAddress(Text(host), port); });
}

// Defines a free function with the C signature that forwards to the CRavlen method of the same
// name. The parameter list must name self and retVal, and args must pass r, because the body
// supplies those names. args expands inside the lambda, under Guard, so a Text(psw) that runs out
// of memory comes back as a result code.
#define RAVLEN_THUNK(name, params, args)                                                          \
    RAVLEN_HRESULT name params {                                                                   \
        return Call(self, retVal, [&](CRavlen& o, std::string& r) { return o.name args; });       \
    }

RAVLEN_THUNK(EqSendPlu, (IRavlen* self, uint32_t eqId, RAVLEN_BOOL onlyMarked, char** retVal), (eqId, onlyMarked, r))
RAVLEN_THUNK(GetNextAnswer, (IRavlen* self, char** retVal), (r))
RAVLEN_THUNK(EqGetHistory, (IRavlen* self, uint32_t eqId, char** retVal), (eqId, r))
RAVLEN_THUNK(EqOpenCashier, (IRavlen* self, uint32_t eqId, const char* psw, char** retVal), (eqId, Text(psw), r))
RAVLEN_THUNK(EqCloseCashier, (IRavlen* self, uint32_t eqId, char** retVal), (eqId, r))
RAVLEN_THUNK(EqCashIn, (IRavlen* self, uint32_t eqId, const char* psw, double summa, char** retVal),
             (eqId, Text(psw), summa, r))
RAVLEN_THUNK(EqCashOut, (IRavlen* self, uint32_t eqId, const char* psw, double summa, char** retVal),
             (eqId, Text(psw), summa, r))
RAVLEN_THUNK(EqXReport, (IRavlen* self, uint32_t eqId, const char* psw, uint8_t type, char** retVal),
             (eqId, Text(psw), type, r))
RAVLEN_THUNK(EqZReport, (IRavlen* self, uint32_t eqId, const char* psw, uint8_t type, char** retVal),
             (eqId, Text(psw), type, r))
RAVLEN_THUNK(EqRepeatTicket, (IRavlen* self, uint32_t eqId, const char* psw, char** retVal), (eqId, Text(psw), r))
RAVLEN_THUNK(EqPrintTicket,
             (IRavlen* self, uint32_t eqId, const char* psw, uint8_t type, double nal, double check, double credit,
              double credCard, char** retVal),
             (eqId, Text(psw), type, nal, check, credit, credCard, r))
RAVLEN_THUNK(EqGetDate, (IRavlen* self, uint32_t eqId, char** retVal), (eqId, r))
RAVLEN_THUNK(EqGetTime, (IRavlen* self, uint32_t eqId, char** retVal), (eqId, r))
RAVLEN_THUNK(EqSetDate, (IRavlen* self, uint32_t eqId, uint16_t d, uint16_t m, uint16_t y, char** retVal),
             (eqId, d, m, y, r))
RAVLEN_THUNK(EqSetTime, (IRavlen* self, uint32_t eqId, uint16_t h, uint16_t m, uint16_t s, char** retVal),
             (eqId, h, m, s, r))
RAVLEN_THUNK(EqPrintLabel, (IRavlen* self, uint32_t eqId, char** retVal), (eqId, r))
RAVLEN_THUNK(EqGetInfo, (IRavlen* self, uint32_t eqId, char** retVal), (eqId, r))
RAVLEN_THUNK(EqSendClient, (IRavlen* self, uint32_t eqId, RAVLEN_BOOL onlyMarked, char** retVal), (eqId, onlyMarked, r))
RAVLEN_THUNK(EqOpenCashDrawer, (IRavlen* self, uint32_t eqId, const char* psw, char** retVal), (eqId, Text(psw), r))
RAVLEN_THUNK(EqSendToDisplay, (IRavlen* self, uint32_t eqId, const char* message, char** retVal),
             (eqId, Text(message), r))
RAVLEN_THUNK(EqGetDrawerSumma, (IRavlen* self, uint32_t eqId, const char* psw, char** retVal), (eqId, Text(psw), r))
#undef RAVLEN_THUNK

RAVLEN_HRESULT GetIDsOfNames(IRavlen* self, const char* name, int32_t* dispId) {
    if (!self || !name || !dispId) return RAVLEN_E_POINTER;
    const RavlenMethodInfo* m = FindRavlenMethod(name);
    // An unknown name leaves *dispId as it was.
    if (!m) return RAVLEN_DISP_E_UNKNOWNNAME;
    *dispId = m->dispId;
    return RAVLEN_S_OK;
}

// Relies on Invoke: a holds as many values as the method's table entry has parameters, each
// converted to its declared type, so the indexes need no check and the narrowing casts lose
// nothing. The case numbers are the ids in kMethods; a new method needs both.
RAVLEN_HRESULT Dispatch(IRavlen* self, int32_t dispId, const std::vector<RavlenArg>& a, char** retVal) {
    // The size test is needed because GetNextAnswer has no arguments and methods such as EqGetInfo
    // have one. The pointer stays valid through the call, since a belongs to the caller.
    const char* s1 = a.size() > 1 ? a[1].str.c_str() : "";
    switch (dispId) {
    case 1: return SetServerAddress(self, a[0].str.c_str(), uint16_t(a[1].ui));
    case 2: return EqSendPlu(self, a[0].ui, a[1].b, retVal);
    case 3: return GetNextAnswer(self, retVal);
    case 4: return EqGetHistory(self, a[0].ui, retVal);
    case 5: return EqOpenCashier(self, a[0].ui, s1, retVal);
    case 6: return EqCloseCashier(self, a[0].ui, retVal);
    case 7: return EqCashIn(self, a[0].ui, s1, a[2].r8, retVal);
    case 8: return EqCashOut(self, a[0].ui, s1, a[2].r8, retVal);
    case 9: return EqXReport(self, a[0].ui, s1, uint8_t(a[2].ui), retVal);
    case 10: return EqZReport(self, a[0].ui, s1, uint8_t(a[2].ui), retVal);
    case 11: return EqRepeatTicket(self, a[0].ui, s1, retVal);
    case 12:
        return EqPrintTicket(self, a[0].ui, s1, uint8_t(a[2].ui), a[3].r8, a[4].r8, a[5].r8, a[6].r8, retVal);
    case 13: return EqGetDate(self, a[0].ui, retVal);
    case 14: return EqGetTime(self, a[0].ui, retVal);
    case 15: return EqSetDate(self, a[0].ui, uint16_t(a[1].ui), uint16_t(a[2].ui), uint16_t(a[3].ui), retVal);
    case 16: return EqSetTime(self, a[0].ui, uint16_t(a[1].ui), uint16_t(a[2].ui), uint16_t(a[3].ui), retVal);
    case 17: return EqPrintLabel(self, a[0].ui, retVal);
    case 18: return EqGetInfo(self, a[0].ui, retVal);
    case 19: return EqSendClient(self, a[0].ui, a[1].b, retVal);
    case 20: return EqOpenCashDrawer(self, a[0].ui, s1, retVal);
    case 21: return EqSendToDisplay(self, a[0].ui, s1, retVal);
    case 22: return EqGetDrawerSumma(self, a[0].ui, s1, retVal);
    default: return RAVLEN_DISP_E_MEMBERNOTFOUND;
    }
}

// Arguments are read first to last, args[i] for params[i], unlike COM's IDispatch, which passes
// them in reverse. All are converted before Dispatch runs, so a bad last argument stops the
// command before its method is entered.
RAVLEN_HRESULT Invoke(IRavlen* self, int32_t dispId, const RavlenVariant* args, uint32_t argCount, char** retVal) {
    if (!self) return RAVLEN_E_POINTER;
    const RavlenMethodInfo* m = FindRavlenMethod(dispId);
    if (!m) return RAVLEN_DISP_E_MEMBERNOTFOUND;
    if (argCount != m->paramCount) return RAVLEN_DISP_E_BADPARAMCOUNT;
    // Null args are accepted with a count of zero, as for GetNextAnswer.
    if (argCount && !args) return RAVLEN_E_POINTER;
    if (m->hasRetVal && !retVal) return RAVLEN_E_POINTER;
    // SetServerAddress has no result; a caller that passes retVal anyway gets null instead of a
    // pointer left unset.
    if (!m->hasRetVal && retVal) *retVal = nullptr;
    return Guard([&] {
        std::vector<RavlenArg> converted(argCount);
        for (uint32_t i = 0; i < argCount; ++i) {
            RAVLEN_HRESULT hr = CoerceRavlenArg(args[i], m->params[i].vt, converted[i]);
            // The first argument that fails decides the code. The check below finds eqId by its
            // parameter name, so renaming it in the type tables would switch the check off.
            if (hr != RAVLEN_S_OK) return hr;
            // An unsigned 32-bit eqId the server cannot take is out of its parameter's range.
            if (std::strcmp(m->params[i].name, "eqId") == 0 && !automation::EqIdOnLine(converted[i].ui))
                return RAVLEN_DISP_E_OVERFLOW;
        }
        return Dispatch(self, dispId, converted, retVal);
    });
}

// Filled by position, so the order must be that of the fields in IRavlenVtbl. Swapping neighbours
// of the same signature, such as EqCashIn and EqCashOut, would still compile and call the wrong
// method.
const IRavlenVtbl kVtbl = {
    AddRef,         Release,        GetIDsOfNames, Invoke,          SetServerAddress, EqSendPlu,
    GetNextAnswer,  EqGetHistory,   EqOpenCashier, EqCloseCashier,  EqCashIn,         EqCashOut,
    EqXReport,      EqZReport,      EqRepeatTicket, EqPrintTicket,  EqGetDate,        EqGetTime,
    EqSetDate,      EqSetTime,      EqPrintLabel,  EqGetInfo,       EqSendClient,     EqOpenCashDrawer,
    EqSendToDisplay, EqGetDrawerSumma,
};

}  // namespace

extern "C" {

RAVLEN_API RAVLEN_HRESULT RavlenCreateObject(const char* clsid, IRavlen** object) {
    if (!object) return RAVLEN_E_POINTER;
    *object = nullptr;
    if (!clsid || ::strcasecmp(clsid, RAVLEN_CLSID) != 0) return RAVLEN_CLASS_E_CLASSNOTAVAILABLE;
    return Guard([&] {
        // nothrow turns only a failed allocation into null; an exception from the constructor
        // still reaches Guard.
        auto* made = new (std::nothrow) RavlenObject;
        if (!made) return RAVLEN_E_OUTOFMEMORY;
        if (!made->impl.HasRequest()) {
            // Deleted directly and not through Release, which would take off a module lock that
            // has not been counted yet.
            delete made;
            return RAVLEN_E_OUTOFMEMORY;
        }
        made->lpVtbl = &kVtbl;
        // Counted before the pointer is handed out, so a caller never holds an object the module
        // does not know of.
        ++g_moduleLocks;
        *object = made;
        return RAVLEN_S_OK;
    });
}

// Pairs with the malloc in CopyOut, and a null text does nothing. Result texts must come back here
// so that the same C runtime frees them.
RAVLEN_API void RavlenFreeString(char* text) { std::free(text); }

// The array is the static method table: the caller must not free it, and may pass a null count.
RAVLEN_API const RavlenMethodInfo* RavlenGetTypeInfo(uint32_t* count) {
    if (count) *count = kRavlenMethodCount;
    return RavlenMethods();
}

RAVLEN_API RAVLEN_HRESULT DllCanUnloadNow(void) { return g_moduleLocks == 0 ? RAVLEN_S_OK : RAVLEN_S_FALSE; }

}  // extern "C"
