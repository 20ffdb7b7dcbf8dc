/* ORavlen: the automation object of the equipment server, as a C ABI.
 *
 * One object holds one connection to the server's control port. Call SetServerAddress first:
 * there is no default address (no setting, no file), and until it is called every command
 * answers "ERROR:Ошибка связи с Ravl сервером". The first command connects; the connection then
 * stays open for the next ones, and a new SetServerAddress drops it.
 *
 * Each device method sends one control command for the device eqId (its equipment row's key)
 * and hands back the server's reply line without its carriage return, unparsed:
 *   "OK:" followed by the command's answer (empty unless the method's comment below says more),
 *   "ERROR:" followed by the reason: the device's own error text, or the server's refusal
 *     ("Оборудование 5 неизвестно.", "Оборудование 5 не работает.",
 *      "Оборудование 5 занято другим процессом.", "Оборудование занято" during a reload),
 *   or one of the object's own lines, which never reached the server or got no reply:
 *     "ERROR:Ошибка связи с Ravl сервером"          no connection, or the line could not be sent
 *     "ERROR:Необходимо дождаться выполнения предыдущей команды"   a batch is still running
 *     "ERROR:Превышено время ожидания ответа от сервера"           no reply within 300 s
 *     "ERROR:Ошибка ожидания ответа от сервера"     the wait itself failed
 *     "ERROR:Связь с Ravl сервером прервана"        the connection closed
 *     "ERROR:Переполнение буфера приема"            a reply line over 4096 characters
 *     "ERROR:Приняты ошибочные данные"              a line that is no reply line
 *     "ERROR:Длина команды превышает допустимую"    the command would not fit 255 characters
 *     "ERROR:Недопустимый символ в команде"        a text argument holds a carriage return
 * A device that lacks an operation answers "ERROR:Команда не поддерживается данным устройством".
 * Three batch methods (EqSendPlu, EqSendClient, EqGetHistory) return "PROGRESS:0\t100" at once
 * when the command went out; poll GetNextAnswer for "PROGRESS:done\ttotal" and then the final
 * line. Any other device method called meanwhile is refused with the "дождаться" line above.
 * Every failure is reported in that text; the result code is RAVLEN_S_OK whenever the object is
 * usable (RAVLEN_S_FALSE, with *retVal untouched, only from an object that has no connection
 * object at all).
 *
 * Passwords are cut to 10 characters (EqGetDrawerSumma sends its whole); the server and the device
 * judge the values. A number goes on the line exactly as given, whatever the calling program's
 * locale, or the call is refused and nothing is sent: an amount is sent with two decimals, so one
 * with a third decimal that is not 0, one beyond 9999999999999.99 either way, or one that is no
 * number (NaN, infinity) answers
 *     "ERROR:Неверное значение summa: 12.345 (сумма не более чем с двумя знаками после точки,
 *      по модулю до 9999999999999.99)"
 * naming the argument (summa, nal, check, credit or credCard) and the value given. An eqId goes
 * on the line as a signed number, and equipment keys run from 0 to 2147483647: one beyond that
 * answers "ERROR:Неверное значение eqId: 3000000000 (целое число от 0 до 2147483647)", except
 * 4294967295, which goes out as -1 as it always has.
 *
 * Texts are UTF-8 in and out (code page 1251 on the wire; characters it lacks become '?').
 * A result text is allocated by the library with malloc and belongs to the caller, who frees it
 * with RavlenFreeString (or free).
 * An object is used from one thread at a time; use one object per device to keep several
 * devices busy at once. */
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
     * the method's, never rounded, before anything is sent. A text is read as a number the way
     * the server reads one: decimal digits with an optional sign, for an amount also a point and
     * decimals ("12", "+7", "12.50", ".5"); a blank, hex, an exponent, a comma or anything else
     * is DISP_E_TYPEMISMATCH, and so is a fraction (a text "2.0" or a double 2.5) where a whole
     * number goes. A whole number outside its parameter's range (an eqId outside 0 to 2147483647,
     * 4294967295 aside: see above), and an amount the line does not carry exactly, is
     * DISP_E_OVERFLOW. onlyMarked also takes "true" and "false". */
    RAVLEN_HRESULT (*GetIDsOfNames)(IRavlen* self, const char* name, int32_t* dispId);
    RAVLEN_HRESULT (*Invoke)(IRavlen* self, int32_t dispId, const RavlenVariant* args, uint32_t argCount,
                             char** retVal);
    /* IRavlen, dispatch ids 1 to 22. */
    /* Sets the server's host (name or IPv4 address) and control port (TCPPort, 6666 by default).
     * Call it before anything else; a host that cannot be resolved shows up as the link error of
     * the next command. */
    RAVLEN_HRESULT (*SetServerAddress)(IRavlen* self, const char* host, uint16_t port);
    /* Batch: loads the goods list (onlyMarked: only the rows marked for loading) into the device.
     * "PROGRESS:0\t100", then through GetNextAnswer progress lines and "OK:" or "ERROR:...". */
    RAVLEN_HRESULT (*EqSendPlu)(IRavlen* self, uint32_t eqId, RAVLEN_BOOL onlyMarked, char** retVal);
    /* Sends and waits for nothing: "PROGRESS:done\ttotal" while a batch runs, else the final line
     * of the last command (the same line again on every call), or "" before the first command. */
    RAVLEN_HRESULT (*GetNextAnswer)(IRavlen* self, char** retVal);
    /* Batch: reads the device's sales into the history table. Replies as EqSendPlu. */
    RAVLEN_HRESULT (*EqGetHistory)(IRavlen* self, uint32_t eqId, char** retVal);
    /* Registers the cashier with that password. "OK:" */
    RAVLEN_HRESULT (*EqOpenCashier)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
    /* Ends the cashier's registration. "OK:" */
    RAVLEN_HRESULT (*EqCloseCashier)(IRavlen* self, uint32_t eqId, char** retVal);
    /* Cash put into / taken out of the drawer. "OK:" followed by what the device answers. */
    RAVLEN_HRESULT (*EqCashIn)(IRavlen* self, uint32_t eqId, const char* pswCashier, double summa, char** retVal);
    RAVLEN_HRESULT (*EqCashOut)(IRavlen* self, uint32_t eqId, const char* pswCashier, double summa, char** retVal);
    /* The X (no reset) and Z (day closing) reports of the device's reportType.
     * "OK:" followed by what the device answers. */
    RAVLEN_HRESULT (*EqXReport)(IRavlen* self, uint32_t eqId, const char* pswAdmin, uint8_t reportType, char** retVal);
    RAVLEN_HRESULT (*EqZReport)(IRavlen* self, uint32_t eqId, const char* pswAdmin, uint8_t reportType, char** retVal);
    /* Prints a copy of the last receipt. "OK:" followed by what the device answers. */
    RAVLEN_HRESULT (*EqRepeatTicket)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
    /* The device registers the receipt held for it in the ticket table (ticketType: the
     * document type, 0 a sale), paid with cash (nal), cheque, credit and card. "OK:number\tdate\ttime": the receipt number
     * and the date and time as the device reports them (0 and empty where it reports none). */
    RAVLEN_HRESULT (*EqPrintTicket)(IRavlen* self, uint32_t eqId, const char* pswCashier, uint8_t ticketType,
                                    double nal, double check, double credit, double credCard, char** retVal);
    /* The device clock: "OK:DD.MM.YYYY" and "OK:hh:mm:ss" from the devices that report it. */
    RAVLEN_HRESULT (*EqGetDate)(IRavlen* self, uint32_t eqId, char** retVal);
    RAVLEN_HRESULT (*EqGetTime)(IRavlen* self, uint32_t eqId, char** retVal);
    /* Sets the device clock. "OK:" followed by what the device answers. */
    RAVLEN_HRESULT (*EqSetDate)(IRavlen* self, uint32_t eqId, uint16_t day, uint16_t month, uint16_t year,
                                char** retVal);
    RAVLEN_HRESULT (*EqSetTime)(IRavlen* self, uint32_t eqId, uint16_t hour, uint16_t minute, uint16_t second,
                                char** retVal);
    /* Prints the device's label rows. "OK:" */
    RAVLEN_HRESULT (*EqPrintLabel)(IRavlen* self, uint32_t eqId, char** retVal);
    /* "OK:info\tonline\tname": the device's information (a register gives its factory number),
     * "1" when the device has answered and is online or "0" when not, and the model name.
     * A device the server does not run: "ERROR:Ошибка получения информации об устройстве 5.", and,
     * when the server refused the device's row, the reason it logged after a blank. */
    RAVLEN_HRESULT (*EqGetInfo)(IRavlen* self, uint32_t eqId, char** retVal);
    /* Batch: loads the clients list (onlyMarked as for EqSendPlu). Replies as EqSendPlu. */
    RAVLEN_HRESULT (*EqSendClient)(IRavlen* self, uint32_t eqId, RAVLEN_BOOL onlyMarked, char** retVal);
    /* Opens the cash drawer. "OK:" followed by what the device answers. */
    RAVLEN_HRESULT (*EqOpenCashDrawer)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
    /* Shows the text on the customer display. "OK:" followed by what the device answers. */
    RAVLEN_HRESULT (*EqSendToDisplay)(IRavlen* self, uint32_t eqId, const char* message, char** retVal);
    /* "OK:" followed by the cash in the drawer: "1234.56" when the shop counts pennies (config
     * penny 1), a whole number when not. */
    RAVLEN_HRESULT (*EqGetDrawerSumma)(IRavlen* self, uint32_t eqId, const char* pswCashier, char** retVal);
} IRavlenVtbl;

struct IRavlen {
    const IRavlenVtbl* lpVtbl;
};

/* Makes an object of the class clsid (RAVLEN_CLSID); its reference count is 1. It has no server
 * address yet: call SetServerAddress next. */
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
