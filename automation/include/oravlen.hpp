/*
 * Each reply-returning method hands Text a lambda that calls one vtable entry. Text collects the C
 * string, Check turns a bad result code into an Error, and the text is copied into a std::string
 * before the C buffer is freed. Call takes the same path through GetIDsOfNames and Invoke. Copies
 * of a handle share one object, and with it one server address and one connection, kept alive by
 * its reference count.
 */
#pragma once
// Header-only C++ face of ORavlen: an owning handle of one automation object whose methods
// return the reply text (UTF-8). A failed result code (never a failed command: those come back
// as "ERROR:" texts) throws ravlen::Error. Set the server address first; what each reply holds
// is told in oravlen.h.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "oravlen.h"

namespace ravlen {

// Thrown by Check for a result code other than RAVLEN_S_OK and by Vtbl for an empty handle. The
// code is kept beside the message so that a caller of Call can tell a text of the wrong type
// (RAVLEN_DISP_E_TYPEMISMATCH) from a number out of range (RAVLEN_DISP_E_OVERFLOW).
class Error : public std::runtime_error {
public:
    Error(const std::string& what, RAVLEN_HRESULT code) : std::runtime_error(what), m_code(code) {}
    RAVLEN_HRESULT Code() const noexcept { return m_code; }

private:
    RAVLEN_HRESULT m_code;
};

// A non-null handle owns exactly one reference. Copying a handle does not give a second
// connection: two copies used from two threads still drive one object, which the C interface
// allows from one thread at a time.
class Ravlen {
public:
    // An empty handle: it tests false, and a method called on it throws RAVLEN_E_POINTER instead
    // of following a null pointer.
    Ravlen() = default;
    // Takes over one reference.
    explicit Ravlen(IRavlen* adopted) noexcept : m_p(adopted) {}
    // The copy takes its own reference, because both destructors will call Release.
    Ravlen(const Ravlen& other) noexcept : m_p(other.m_p) {
        if (m_p) m_p->lpVtbl->AddRef(m_p);
    }
    // The reference moves over uncounted, so the source must become null or it would be released
    // twice.
    Ravlen(Ravlen&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    // The parameter is taken by value, so the new reference is already held before the old one is
    // given up: after the swap the old object leaves with the parameter. Assigning a handle to
    // itself therefore cannot release its object early.
    Ravlen& operator=(Ravlen other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~Ravlen() {
        if (m_p) m_p->lpVtbl->Release(m_p);
    }

    // An object of the library the program is linked with, without a server address yet.
    static Ravlen Create() {
        IRavlen* p = nullptr;
        Check(RavlenCreateObject(RAVLEN_CLSID, &p), "RavlenCreateObject");
        return Ravlen(p);
    }

    // Lends the pointer without adding a reference: it is good while a handle holds the object,
    // and whoever keeps it longer must call AddRef.
    IRavlen* Get() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // There is no reply text here, so the code goes straight to Check.
    void SetServerAddress(const std::string& host, uint16_t port) {
        Check(Vtbl().SetServerAddress(m_p, host.c_str(), port), "SetServerAddress");
    }
    // The lambda captures by reference, which holds because Text runs it before returning.
    std::string EqSendPlu(uint32_t eqId, bool onlyMarked) {
        return Text("EqSendPlu", [&](char** r) { return Vtbl().EqSendPlu(m_p, eqId, Bool(onlyMarked), r); });
    }
    std::string GetNextAnswer() {
        return Text("GetNextAnswer", [&](char** r) { return Vtbl().GetNextAnswer(m_p, r); });
    }
    std::string EqGetHistory(uint32_t eqId) {
        return Text("EqGetHistory", [&](char** r) { return Vtbl().EqGetHistory(m_p, eqId, r); });
    }
    std::string EqOpenCashier(uint32_t eqId, const std::string& pswCashier) {
        return Text("EqOpenCashier", [&](char** r) { return Vtbl().EqOpenCashier(m_p, eqId, pswCashier.c_str(), r); });
    }
    std::string EqCloseCashier(uint32_t eqId) {
        return Text("EqCloseCashier", [&](char** r) { return Vtbl().EqCloseCashier(m_p, eqId, r); });
    }
    std::string EqCashIn(uint32_t eqId, const std::string& pswCashier, double summa) {
        return Text("EqCashIn", [&](char** r) { return Vtbl().EqCashIn(m_p, eqId, pswCashier.c_str(), summa, r); });
    }
    std::string EqCashOut(uint32_t eqId, const std::string& pswCashier, double summa) {
        return Text("EqCashOut", [&](char** r) { return Vtbl().EqCashOut(m_p, eqId, pswCashier.c_str(), summa, r); });
    }
    std::string EqXReport(uint32_t eqId, const std::string& pswAdmin, uint8_t reportType) {
        return Text("EqXReport",
                    [&](char** r) { return Vtbl().EqXReport(m_p, eqId, pswAdmin.c_str(), reportType, r); });
    }
    std::string EqZReport(uint32_t eqId, const std::string& pswAdmin, uint8_t reportType) {
        return Text("EqZReport",
                    [&](char** r) { return Vtbl().EqZReport(m_p, eqId, pswAdmin.c_str(), reportType, r); });
    }
    std::string EqRepeatTicket(uint32_t eqId, const std::string& pswCashier) {
        return Text("EqRepeatTicket",
                    [&](char** r) { return Vtbl().EqRepeatTicket(m_p, eqId, pswCashier.c_str(), r); });
    }
    // The four sums are all doubles, so a swapped pair compiles silently: the order is cash,
    // cheque, credit, card.
    std::string EqPrintTicket(uint32_t eqId, const std::string& pswCashier, uint8_t ticketType, double nal,
                              double check, double credit, double credCard) {
        return Text("EqPrintTicket", [&](char** r) {
            return Vtbl().EqPrintTicket(m_p, eqId, pswCashier.c_str(), ticketType, nal, check, credit, credCard, r);
        });
    }
    std::string EqGetDate(uint32_t eqId) {
        return Text("EqGetDate", [&](char** r) { return Vtbl().EqGetDate(m_p, eqId, r); });
    }
    std::string EqGetTime(uint32_t eqId) {
        return Text("EqGetTime", [&](char** r) { return Vtbl().EqGetTime(m_p, eqId, r); });
    }
    // Day comes first: 5 March 2024 is passed as 5, 3, 2024.
    std::string EqSetDate(uint32_t eqId, uint16_t day, uint16_t month, uint16_t year) {
        return Text("EqSetDate", [&](char** r) { return Vtbl().EqSetDate(m_p, eqId, day, month, year, r); });
    }
    std::string EqSetTime(uint32_t eqId, uint16_t hour, uint16_t minute, uint16_t second) {
        return Text("EqSetTime", [&](char** r) { return Vtbl().EqSetTime(m_p, eqId, hour, minute, second, r); });
    }
    std::string EqPrintLabel(uint32_t eqId) {
        return Text("EqPrintLabel", [&](char** r) { return Vtbl().EqPrintLabel(m_p, eqId, r); });
    }
    std::string EqGetInfo(uint32_t eqId) {
        return Text("EqGetInfo", [&](char** r) { return Vtbl().EqGetInfo(m_p, eqId, r); });
    }
    std::string EqSendClient(uint32_t eqId, bool onlyMarked) {
        return Text("EqSendClient", [&](char** r) { return Vtbl().EqSendClient(m_p, eqId, Bool(onlyMarked), r); });
    }
    std::string EqOpenCashDrawer(uint32_t eqId, const std::string& pswCashier) {
        return Text("EqOpenCashDrawer",
                    [&](char** r) { return Vtbl().EqOpenCashDrawer(m_p, eqId, pswCashier.c_str(), r); });
    }
    std::string EqSendToDisplay(uint32_t eqId, const std::string& message) {
        return Text("EqSendToDisplay",
                    [&](char** r) { return Vtbl().EqSendToDisplay(m_p, eqId, message.c_str(), r); });
    }
    std::string EqGetDrawerSumma(uint32_t eqId, const std::string& pswCashier) {
        return Text("EqGetDrawerSumma",
                    [&](char** r) { return Vtbl().EqGetDrawerSumma(m_p, eqId, pswCashier.c_str(), r); });
    }

    // Late binding: the method by name, its arguments as texts read as the method's types.
    std::string Call(const std::string& method, const std::vector<std::string>& args) {
        int32_t id = 0;
        // An unknown name throws here, with the method's name in the message, before any argument
        // is looked at.
        Check(Vtbl().GetIDsOfNames(m_p, method.c_str(), &id), method);
        std::vector<RavlenVariant> vars(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            // The variants only borrow the characters of args, which stay alive until Invoke has
            // returned. Every argument goes as a text, and Invoke converts it to the parameter's
            // type: "12.50" for an amount, "true" for onlyMarked.
            vars[i].vt = RAVLEN_VT_STR;
            vars[i].value.str = args[i].c_str();
        }
        return Text(method, [&](char** r) {
            return Vtbl().Invoke(m_p, id, vars.data(), uint32_t(vars.size()), r);
        });
    }

private:
    // RAVLEN_TRUE is -1, so a plain cast of true, giving 1, would not equal it.
    static RAVLEN_BOOL Bool(bool b) { return b ? RAVLEN_TRUE : RAVLEN_FALSE; }
    // RAVLEN_S_FALSE throws as well, though it is not a negative code: it means the object has no
    // connection object and left no text.
    static void Check(RAVLEN_HRESULT hr, const std::string& what) {
        if (hr != RAVLEN_S_OK) throw Error(what + " failed", hr);
    }
    const IRavlenVtbl& Vtbl() const {
        if (!m_p) throw Error("no object", RAVLEN_E_POINTER);
        return *m_p->lpVtbl;
    }
    template <class F>
    static std::string Text(const std::string& what, F&& call) {
        // Starts as null because a call may leave the result untouched. The code is checked before
        // the text is read, and a null result becomes an empty string. The buffer comes from the
        // library's malloc, so it goes back through free, not delete.
        char* raw = nullptr;
        RAVLEN_HRESULT hr = call(&raw);
        Check(hr, what);
        std::string text = raw ? raw : "";
        std::free(raw);
        return text;
    }

    IRavlen* m_p = nullptr;
};

}  // namespace ravlen
