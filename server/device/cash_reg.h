#pragma once
// ICashReg: the base of every server-side device object. It holds what the server knows of the
// device from its equipment row, owns the device's own database connection and declares the
// operations through which the equipment table, the control server, the command-file exchange
// and other devices drive the device. The base refuses what a device does not support with
// error -5.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/sql/sql_records.h"
#include "server/sql/sys_time.h"

class CSqlManager;
class CSerial;
class CClientSocket;
class CServerSocket;

// Error codes of the base (texts in ICashReg::GetErrorText).
enum DeviceError : int {
    kErrSql = -2,
    kErrTooManyPlu = -3,
    kErrSocket = -4,
    kErrNotSupported = -5,
    kErrData = -6,
    kErrTooManyClients = -7,
    // A number of the command (a SERVICE field, a password) that is not a number.
    kErrFormat = -8,
};

// Event types written by WriteEvent.
enum DeviceEvent : int {
    kEventStorno = 1,       // a cancellation or storno in an unclosed receipt
    kEventVoid = 2,         // the voiding of an unclosed receipt
    kEventWrongSum = 3,     // a receipt whose sum is wrong
};

// Codes sent to the linked video terminal.
enum LinkedNotice : int {
    kNoticeStorno = 5,
    kNoticeVoid = 9,
};

// The record of an event of type 3.
struct TicketEventRecord {
    std::string ticketNumber;   // 10
    SysTime date;
    std::string factoryNumber;  // 10
};

// equipment.mode
enum DeviceMode : uint8_t {
    kModeOffLine = 0, kModeOnLine = 1, kModeFiscalPrinter = 2, kModeLabelPrinter = 3,
    kModeReceiptPrinter = 4, kModeKitchenPrinter = 5, kModePaymentTerminal = 6,
    kModeVideoTerminal = 7, kModeCustomerDisplay = 8,
};

class ICashReg {
public:
    // Connects the device's own database connection at once; a failed connection keeps the
    // object, and its database operations fail.
    ICashReg(int eqId, const char* sectionId, int penny, uint8_t mode);
    virtual ~ICashReg();
    ICashReg(const ICashReg&) = delete;
    ICashReg& operator=(const ICashReg&) = delete;

    virtual CSerial* GetSerial();
    virtual CClientSocket* GetClientSocket();
    virtual CServerSocket* GetServerSocket();
    virtual std::string GetName();
    virtual bool SendPlu(const OfflinePluRecord& plu);
    virtual bool LoadPlu(bool markedOnly);
    virtual bool SendClient(const OfflineClientRecord& client);
    virtual bool LoadClients(bool markedOnly);
    virtual bool ReadHistory();
    virtual bool PrintTicketLine(const TicketLineRecord& line);
    // number, date and time are out values (the caller hands them empty).
    virtual bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                             double credit, double card, int& number, std::string& date, std::string& time);
    // A PRINT_TICKET document type that no byte holds: refused before anything is sent, with the
    // family's text for a wrong value ("error in the data" where it has none of its own). False.
    virtual bool RefuseDocumentType();
    // Whether the label can go out as it stands, without a byte to the printer: the road checks
    // every label of a run before the first is printed. False with the error PrintLabel would
    // give; a family's PrintLabel refuses what this refuses. The base takes every label.
    virtual bool CheckLabel(const LabelRecord& label);
    virtual bool PrintLabel(const LabelRecord& label);
    virtual bool PrintLabels();
    // answer: out text of at most answerSize - 1 bytes.
    virtual bool Service(const std::string& command, std::string& answer, size_t answerSize);
    virtual bool OpenCashier(const std::string& password);
    virtual bool CloseCashier();
    virtual std::string GetErrorText();
    // info: out text of at most size - 1 bytes; flag: out.
    virtual void GetInfo(std::string& info, size_t size, int& flag);
    // GET_INFO asks every device, whoever holds it. A family whose GetInfo only reads what the
    // object knows leaves this false, and GetInfo runs at once. One whose GetInfo talks to the
    // device (or changes what a command works with) says true: the equipment table then calls
    // GetInfo only while it holds the device, and otherwise answers KnownInfo (CEqEnum::GetInfo).
    virtual bool InfoTalks() const;
    // GetInfo's answer without a word to the device, for a GET_INFO that finds it held by a
    // command or the watchdog: the info of the last GetInfo that had some, on-line while the
    // device answers its exchanges (Answering) and its serial link, if any, is open. Any thread.
    void KnownInfo(std::string& info, size_t size, int& flag);
    // The last answer of a GetInfo that talked, as the table kept it (RememberInfo): shared by the
    // GET_INFOs that waited for it. Any thread.
    void LastInfo(std::string& info, size_t size, int& flag);
    void RememberInfo(const std::string& info, int flag);
    // Type 1 and 2 take the factory number in `text`; type 3 takes `record`.
    virtual bool WriteEvent(int type, const std::string& text, const TicketEventRecord* record, const void* data);
    // A payment terminal's operation (codes and rules in server/devkit/payment_terminal.h).
    // text: in/out buffer of at most textSize bytes. resultCode, copies and slip may be null;
    // a slip is left untouched when the terminal gives none.
    virtual bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode,
                         int* copies, std::string* slip);
    virtual void NotifyLinked(int code, const void* data);

    // The base's own error texts, for device classes that fall back on them.
    static const char* BaseErrorText(int code);

    std::string sectionId;      // at most 4 characters; empty when none
    int penny = 0;
    int eqId = 0;
    int lastError = 0;
    // The goods (or client) a command refused because their code, or the value refusedWhat names
    // with whose it is ("Цена товара"; empty: the goods code), does not fit the device's field
    // (devkit::RefuseCode, devkit::RefuseValue): the command's error text names them. The
    // equipment table clears both as each command starts.
    std::string refusedCode;
    std::string refusedWhat;
    // A row the command read that holds no value it can take (a label's quantity that is no
    // whole number): the command's whole error text, "error in the data" named. Cleared with the
    // two above.
    std::string refusedRow;
    uint8_t mode = 0;
    std::unique_ptr<CSqlManager> sql;
    // Index of the control connection whose command runs on the device; -1 when free. The
    // equipment table takes a free device with one compare-and-swap.
    std::atomic<int> connection{-1};
    int paymTermId = 0;
    int videoTermId = 0;
    int interface = 0;
    // The register's own requests that a thread of the family's own answers (a request thread, a
    // payment job): it holds a pass from taking the request until its answer is out. A device
    // that ends lets them finish first (the equipment table); requests taken meanwhile wait and
    // are then refused, to be asked again of the device made next.
    CWorkGate requestsInHand;
    // The equipment row's device type.
    int eqType = 0;
    // The line of the device's link (server/control/device_line.h: the device file its serial port
    // opened last, its client socket's peer, its listener's port and protocol); none for a device
    // without a line of its own. A device made on a line another holds waits for it. Set by the
    // equipment table's line holds only (server/control/line_holds.h); any thread may read it.
    std::string Line() const;
    void SetLine(std::string line);
    // Set once the equipment table ends the device (LineSeat::ending).
    const std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);

    // What the register is in the middle of between messages (server/device/conversation.h):
    // families that keep nothing there answer none.
    virtual std::shared_ptr<IConversation> Conversation() const;
    // Where the device sits (its line and row): the family seats its conversation there
    // (CConversationOf::Seat; the bridge: TakeOver). Called once, before the device's link opens
    // and before any thread of its own runs.
    virtual void TakeOver(const LineSeat& seat);
    // The device's serial port opened another device file than the line it was on (its port name
    // leads elsewhere now): the register on it may be another. A family that asks who its register
    // is reseats its conversation (CConversationOf::Reseat) and asks again. Called as the port
    // opens, with the port closed and its thread not running: the port is not to be used here.
    virtual void LineChanged(const LineSeat& seat);
    // The device is whole and holds the conversation it goes on with: the threads of its own that
    // read it start here. The table calls it once, after TakeOver and before the link opens.
    virtual void StartOwnThreads();

protected:
    // Whether the device answered its last exchange, for KnownInfo. It is read on GET_INFO's
    // thread while a command runs, so a family whose GetInfo talks keeps it in state of its own
    // that its exchanges update under their lock or atomically (devkit::CAnswerRecord). The base
    // knows only what the last GetInfo said.
    virtual bool Answering();

private:
    mutable std::mutex m_lineLock;
    std::string m_line;
    // Under m_infoLock: the last answer of a GetInfo that talked, and the text of the last one
    // that found the device on-line.
    std::mutex m_infoLock;
    std::string m_lastInfo;
    bool m_lastFlag = false;
    std::string m_knownText;
};
