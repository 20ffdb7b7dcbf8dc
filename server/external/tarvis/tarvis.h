#pragma once
// The cashier program's link: the server is a TCP client of the program on a till and sends one
// command line at a time, ended by CR; the program answers with lines ended by CR alone. Records
// it sends ("HISTORY:", "PLU:", "CLIENT:") go to hooks the device overrides; a poll thread asks
// for new sales history every second.
//
// Answers may come in any number of reads: lines are reassembled in a bounded buffer and the
// command's wait ends only when no unfinished line is left.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/client_socket.h"
#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/device_event.h"
#include "server/sql/sys_time.h"

// Result codes of a command (the device's lastError).
enum CashierResult : int {
    kCashierDone = 0,
    kCashierWaitFailed = 2,
    kCashierLinkError = 4,
    kCashierTimeout = 5,
    kCashierProgramError = 6,
    kCashierUnreachable = 7,
    kCashierHistoryEnd = 8,
    kCashierHistoryRefused = 9,
    kCashierPluEnd = 10,
    kCashierPluRefused = 11,
    kCashierClientEnd = 12,
    kCashierClientRefused = 13,
};

// One "HISTORY:" record; fields missing at the end keep these defaults.
struct CashierHistoryRecord {
    int number = 0;
    SysTime date{1900, 1, 0, 1, 0, 0, 0, 0};
    int documentType = 0;        // low 7 bits the type, bit 7 a cancel mark
    int receipt = 0;
    int operation = 0;           // low 7 bits the kind, bit 7 a cancel mark
    std::string code;            // 18
    std::string name;            // 60
    double price = 0, q = 0, sum = 0;
    int department = 0;
    int flag = 0;                // a line's discount flag, or a payment's type
    double discountValue = 0, discountSum = 0;
    std::string client;          // 13
    int operatorId = 0;
    std::string factoryNumber;   // 10
    std::string mark1, mark2;    // 120 each
};

struct CashierPluRecord {
    std::string code, barCode;   // 18 each
    std::string name;            // 60
    double price = 0, department = 0, discount = 0, q = 0, sq = 0, dq = 0;
    int taxGroup = 0, group = 0, locked = 0, noDiscount = 0, marked = 0, markType = 0;
};

struct CashierClientRecord {
    std::string code;            // 13
    std::string name;            // 40
    double discount = 0, credit = 0, third = 0;
    std::string text;            // 40
};

// The record parsers take the text after the prefix's colon.
CashierHistoryRecord ParseCashierHistory(const std::string& fields);
CashierPluRecord ParseCashierPlu(const std::string& fields);
CashierClientRecord ParseCashierClient(const std::string& fields);

// What the till is in the middle of, from poll to poll (server/device/conversation.h): the
// receipt in progress, its number (0 when none), document type, date and last cashier (for the
// video terminal); and the till's factory number, as it last told it (every record and the
// "FNUMBER:" answer carry it), which the device made next stamps on the events it writes before
// the till tells it again. Another number is another till: the conversation goes on only with
// the till it belongs to.
struct TarvisState {
    std::string factoryNumber;   // 10
    int receipt = 0;
    int documentType = 0;
    SysTime receiptDate;
    int operatorId = 0;

    bool InTheMiddle() const { return receipt != 0; }
};
using CTarvisTalk = CTalkOf<TarvisState>;

// Reassembles CR-ended lines across reads within a fixed buffer.
class CCashierLineBuffer {
public:
    static constexpr size_t kCapacity = 4096;
    // False (and nothing kept of the chunk) when the chunk would fill the buffer.
    bool Append(const char* data, size_t length);
    // The complete lines (without their CR), in order; an unfinished tail stays.
    std::vector<std::string> TakeLines();
    bool Empty() const { return m_pending.empty(); }
    void Clear() { m_pending.clear(); }

private:
    std::string m_pending;
};

class CCashier : public CClientSocket {
public:
    CCashier();
    ~CCashier() override;

    // Runs one command line (CR included) and answers its CashierResult; null answers 0 and
    // sends nothing.
    int SendCommand(const char* text);
    // The program answered the last command (any thread).
    bool Answered() const { return m_answers.Answered(); }

    // Hooks, on the socket's event thread while the command waits.
    virtual bool OnHistoryRecord(const CashierHistoryRecord&) { return true; }
    virtual bool OnPluRecord(const CashierPluRecord&) { return true; }
    virtual bool OnClientRecord(const CashierClientRecord&) { return true; }
    virtual void OnHistoryEnd() {}
    // The program's "ERROR:" text and the link's own faults.
    virtual void ReportLinkError(const std::string&) {}

    void OnReceive(const char* data, size_t length) override;
    // The program hung up: a waiting command ends at once instead of timing out.
    void OnClose(int index) override;

    std::string FactoryNumber();
    void SetFactoryNumber(const std::string& number);
    // The till said its factory number (a record's, or "FNUMBER:"), on the socket's event thread:
    // what the device goes on with (server/device/conversation.h). The link alone goes on with its
    // own.
    virtual RegisterOnLine Identified(const std::string&) { return RegisterOnLine::First; }
    // The conversation with the till (the device's, when the link belongs to one).
    virtual CTalkRef<CTarvisTalk> Talk() { return CTalkRef<CTarvisTalk>(m_ownTalk); }
    std::string LastProgramError() const;
    // "HISTORY:" lines of the last command's answer.
    int HistoryLines() const;

protected:
    // The poll runs hooks of the derived object: the device starts it when it is whole and
    // stops it before it goes (Destroy() after that ends the event thread). requests: the
    // device's gate of the requests in hand, held by each poll until its answer is taken, so
    // that the history it carries is written whole before the device ends.
    void StartPolling(CWorkGate& requests);
    void StopPolling();
    // Held by a device command that spans several lines (loading goods, reading history): the
    // poll skips its turn meanwhile instead of interleaving.
    std::mutex work;

private:
    void Poll();
    void Dispatch(const std::string& line);
    int Run(const char* text);

    devkit::CAnswerRecord m_answers;
    std::mutex m_command;            // one command at a time
    devkit::CDeviceEvent m_answer{true};
    devkit::CDeviceEvent m_stopEvent{false};
    std::atomic<bool> m_stop{false};
    CWorkGate* m_requests = nullptr;
    std::thread m_poll;

    mutable std::mutex m_lock;       // guards everything below
    int m_result = 0;
    int m_historyLines = 0;
    std::string m_lastError;         // 255
    CCashierLineBuffer m_lines;
    CTarvisTalk m_ownTalk;
};
