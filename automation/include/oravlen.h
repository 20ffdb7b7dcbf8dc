/* ORavlen: the automation object of the equipment server, as a C ABI.
 *
 * One object holds one connection to the server. Its 22 methods (dispatch ids 1 to 22, in the
 * order of the function table below) send the server's device commands and hand back the
 * server's reply line: "OK:..." or "ERROR:...", or "PROGRESS:done\ttotal" from the three batch
 * methods, which return at once and are then followed with GetNextAnswer. Every failure is
 * reported in that text; the result code is RAVLEN_S_OK whenever the object is usable.
 *
 * Texts are UTF-8 in and out (code page 1251 on the wire; characters it lacks become '?').
 * A result text is allocated by the library with malloc and belongs to the caller, who frees it
 * with RavlenFreeString (or free).
 * An object is used from one thread at a time. */
#ifndef ORAVLEN_H
#define ORAVLEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RAVLEN_API __attribute__((visibility("default")))

typedef int32_t RAVLEN_HRESULT;
#define RAVLEN_S_OK ((RAVLEN_HRESULT)0)
#define RAVLEN_S_FALSE ((RAVLEN_HRESULT)1)
#define RAVLEN_E_UNEXPECTED ((RAVLEN_HRESULT)0x8000FFFFu)
#define RAVLEN_E_POINTER ((RAVLEN_HRESULT)0x80004003u)
#define RAVLEN_E_FAIL ((RAVLEN_HRESULT)0x80004005u)
#define RAVLEN_E_ACCESSDENIED ((RAVLEN_HRESULT)0x80070005u)
#define RAVLEN_E_OUTOFMEMORY ((RAVLEN_HRESULT)0x8007000Eu)
#define RAVLEN_E_INVALIDARG ((RAVLEN_HRESULT)0x80070057u)
#define RAVLEN_CLASS_E_CLASSNOTAVAILABLE ((RAVLEN_HRESULT)0x80040111u)
#define RAVLEN_REGDB_E_CLASSNOTREG ((RAVLEN_HRESULT)0x80040154u)
#define RAVLEN_CO_E_DLLNOTFOUND ((RAVLEN_HRESULT)0x800401F8u)
#define RAVLEN_DISP_E_MEMBERNOTFOUND ((RAVLEN_HRESULT)0x80020003u)
#define RAVLEN_DISP_E_TYPEMISMATCH ((RAVLEN_HRESULT)0x80020005u)
#define RAVLEN_DISP_E_UNKNOWNNAME ((RAVLEN_HRESULT)0x80020006u)
#define RAVLEN_DISP_E_OVERFLOW ((RAVLEN_HRESULT)0x8002000Au)
#define RAVLEN_DISP_E_BADPARAMCOUNT ((RAVLEN_HRESULT)0x8002000Eu)

/* Identifiers of the class, its type library and its interface (fixed across versions). */
#define RAVLEN_CLSID "{E00300CC-1F48-4DCA-B59C-126900B73B2C}"
#define RAVLEN_LIBID "{D2D72D45-2158-42FF-AC8F-A2DD9FAF5327}"
#define RAVLEN_IID "{8E0E78D4-EE40-4A09-9BDB-5242F6D8500C}"
#define RAVLEN_PROGID "Ravlen"
#define RAVLEN_PROGID_VERSION "Ravlen.1"

typedef int16_t RAVLEN_BOOL; /* 0 false, anything else (RAVLEN_TRUE) true */
#define RAVLEN_TRUE ((RAVLEN_BOOL)-1)
#define RAVLEN_FALSE ((RAVLEN_BOOL)0)

/* Argument types of the type information and of late-bound calls. */
enum RavlenVarType {
    RAVLEN_VT_EMPTY = 0,
    RAVLEN_VT_I4 = 3,
    RAVLEN_VT_R8 = 5,
    RAVLEN_VT_STR = 8,
    RAVLEN_VT_BOOL = 11,
    RAVLEN_VT_UI1 = 17,
    RAVLEN_VT_UI2 = 18,
    RAVLEN_VT_UI4 = 19
};

typedef struct RavlenVariant {
    uint16_t vt;
    union {
        int32_t i4;
        double r8;
        const char* str; /* UTF-8 */
        RAVLEN_BOOL boolVal;
        uint8_t ui1;
        uint16_t ui2;
        uint32_t ui4;
    } value;
} RavlenVariant;

typedef struct RavlenParamInfo {
    const char* name;
    uint16_t vt;
} RavlenParamInfo;

typedef struct RavlenMethodInfo {
    int32_t dispId; /* 1 to 22 */
    const char* name;
    const char* helpString;
    uint32_t paramCount; /* inputs, without the result */
    const RavlenParamInfo* params;
    int32_t hasRetVal; /* the last argument is the result text */
} RavlenMethodInfo;

typedef struct IRavlen IRavlen;

typedef struct IRavlenVtbl {
    uint32_t (*AddRef)(IRavlen* self);
    uint32_t (*Release)(IRavlen* self);
    /* Late binding: the dispatch id of a method name (compared without regard to case), and a
     * call by dispatch id with the inputs in order; arguments of another type are converted to
     * the method's (texts are read as numbers). */
    RAVLEN_HRESULT (*GetIDsOfNames)(IRavlen* self, const char* name, int32_t* dispId);
    RAVLEN_HRESULT (*Invoke)(IRavlen* self, int32_t dispId, const RavlenVariant* args, uint32_t argCount,
                             char** retVal);
    /* IRavlen, dispatch ids 1 to 22. */
    RAVLEN_HRESULT (*SetServerAddress)(IRavlen* self, const char* host, uint16_t port);
    RAVLEN_HRESULT (*EqSendPlu)(IRavlen* self, uint32_t eqId, RAVLEN_BOOL onlyMarked, char** retVal);
    RAVLEN_HRESULT (*GetNextAnswer)(IRavlen* self, char** retVal);
    RAVLEN_HRESULT (*EqGetHistory)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqOpenCashier)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
    RAVLEN_HRESULT (*EqCloseCashier)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqCashIn)(IRavlen* self, uint32_t eqId, const char* pswCashier, double summa, char** retVal);
    RAVLEN_HRESULT (*EqCashOut)(IRavlen* self, uint32_t eqId, const char* pswCashier, double summa, char** retVal);
    RAVLEN_HRESULT (*EqXReport)(IRavlen* self, uint32_t eqId, const char* pswAdmin, uint8_t reportType, char** retVal);
    RAVLEN_HRESULT (*EqZReport)(IRavlen* self, uint32_t eqId, const char* pswAdmin, uint8_t reportType, char** retVal);
    RAVLEN_HRESULT (*EqRepeatTicket)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
    RAVLEN_HRESULT (*EqPrintTicket)(IRavlen* self, uint32_t eqId, const char* pswCashier, uint8_t ticketType,
                                    double nal, double check, double credit, double credCard, char** retVal);
    RAVLEN_HRESULT (*EqGetDate)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqGetTime)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqSetDate)(IRavlen* self, uint32_t eqId, uint16_t day, uint16_t month, uint16_t year,
                                char** retVal);
    RAVLEN_HRESULT (*EqSetTime)(IRavlen* self, uint32_t eqId, uint16_t hour, uint16_t minute, uint16_t second,
                                char** retVal);
    RAVLEN_HRESULT (*EqPrintLabel)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqGetInfo)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqSendClient)(IRavlen* self, uint32_t eqId, RAVLEN_BOOL onlyMarked, char** retVal);
    RAVLEN_HRESULT (*EqOpenCashDrawer)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
    RAVLEN_HRESULT (*EqSendToDisplay)(IRavlen* self, uint32_t eqId, const char* message, char** retVal);
    RAVLEN_HRESULT (*EqGetDrawerSumma)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
} IRavlenVtbl;

struct IRavlen {
    const IRavlenVtbl* lpVtbl;
};

/* Makes an object of the class clsid (RAVLEN_CLSID); its reference count is 1. */
RAVLEN_API RAVLEN_HRESULT RavlenCreateObject(const char* clsid, IRavlen** object);
RAVLEN_API void RavlenFreeString(char* text);
/* The type information of IRavlen: 22 entries in dispatch order. */
RAVLEN_API const RavlenMethodInfo* RavlenGetTypeInfo(uint32_t* count);

/* In-process server entry points. DllInstall with the command line "user" (any case) registers
 * for the current user only; anything else registers for the machine. */
RAVLEN_API RAVLEN_HRESULT DllCanUnloadNow(void);
RAVLEN_API RAVLEN_HRESULT DllRegisterServer(void);
RAVLEN_API RAVLEN_HRESULT DllUnregisterServer(void);
RAVLEN_API RAVLEN_HRESULT DllInstall(int install, const char* cmdLine);

typedef RAVLEN_HRESULT (*RavlenCreateObjectFn)(const char* clsid, IRavlen** object);
typedef void (*RavlenFreeStringFn)(char* text);

#ifdef __cplusplus
}
#endif

#endif /* ORAVLEN_H */
