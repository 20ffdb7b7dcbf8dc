#pragma once
// The CEQL link (CEQL): the serial protocol of the VM 8014 register family.
//
// The register leads. It identifies itself (ESC 'b' and 8 bytes), reports its state (ESC 'a' s),
// asks for the hello exchange with status bit 0x20, and sends frames: data bytes with 0x11, 0x13
// and 0x1B escaped, closed by ESC 'Q' and a CRC-16/KERMIT of the data. The server's frames are
// escaped the same way and carry a trailer 09 07 T T 09 whose CRC starts the next frame's. The
// register's frames carry requests (goods lookup, card payment, tape reading), tape commands,
// acknowledgements 01 T x, its error codes and the blocks of its electronic control tape.
//
// Four threads meet here: the port thread (receive, silence), a request thread that answers the
// register's requests, a tape thread that turns the tape records into calls of the device hooks,
// and the command threads (SendConfirmed). They hand work over through one set of manual-reset
// signals (CCeqlSignals). The records a frame carries are taken only when its CRC is right.
//
// The request and tape threads each hold a pass of the owner's gate of requests in hand for a
// piece of work, taken without waiting. A card payment runs on a work of the owner's (OnPayment)
// while the request thread waits for it: the request stays the one waiting on the link. A request that needs the tape walked (a payment, a tape
// reading) waits for the walk while it holds its pass, so the tape thread never waits on the gate:
// while the owner ends (the gate held) it leaves the walk to that request, which does it under its
// own pass. A request that comes while the owner ends is answered as failed (06 L 00), unless it
// is a payment said again whose outcome the owner holds: that is told, as the register's answer
// to what was taken, never "failed" in the hand-over. A failure
// of the port (a hang-up, a read or write error) ends the exchange in hand at once, as silence does,
// and so does a command that waits for the register's confirmation (it fails as on its time-out).
//
// The tape bookmarks ("BeginBookmark": the record that closed the last shift, "SavedBookmark":
// the last record turned into history) live in the registry store under
// SOFTWARE\Kormin\EQL\<register number>, so a restart resumes where the history stands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/work_gate.h"
#include "server/transport/serial.h"

// ---- wire pieces (pure) ------------------------------------------------------------------------

namespace ceql {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// Frame tags (the T of the trailer).
enum Tag : uint8_t {
    kTagHello = 0x88,
    kTagAnswer = 0x66,   // answers, displays, print starts
    kTagTape = 0x99,
    kTagConfirmed = 0x77,
    kTagPrint = 0x33,
};

// Message types of the register's frames (first byte of a message).
enum Message : uint8_t {
    kMsgNone = 0x00,
    kMsgAck = 0x01,
    kMsgBlock = 0x02,
    kMsgRequest = 0x03,
    kMsgRequestClosed = 0x04,
    kMsgRequestCancelled = 0x05,
    kMsgSkip07 = 0x07,
    kMsgBlockHeader = 0x09,
    kMsgIdent = 0x10,
    kMsgSkip13 = 0x13,
    kMsgTapeCommand = 0x15,
    kMsgError = 0xE0,
    kMsgBadLength = 0xEE,
};

// Link results (texts in ErrorText); the register's own codes share the table.
enum Status : int {
    kOk = 0,
    kWaitFailed = 10,
    kBadCrc = 11,
    kMissedRequest = 12,
    kBadPacket = 13,
    kBookmarkFailed = 14,
    kNoAnswer = 15,
    kBadLength = 57,
    kCodeExists = 60,
    kBadBookmark = 63,
};

// Tape record types.
enum Record : uint8_t {
    kRecReturn = 0x0F,
    kRecCancel = 0x10,
    kRecQuantity = 0x11,
    kRecCancelRange = 0x12,
    kRecPayment = 0x13,
    kRecCashInOut = 0x14,
    kRecSubtotal = 0x15,
    kRecReceiptClose = 0x1D,
    kRecZReport = 0x1F,
    kRecSale = 0x2C,
    kRecDiscount = 0x2D,
    kRecCode = 0x60,
    kRecClientCard = 0xBC,
    kRecShift = 0xEE,
};

// The register's codes for "a client code comes next", "terminal command" and "free price".
constexpr uint64_t kClientCodeFollows = 99999999999999ULL;
constexpr uint64_t kTerminalCommand = 88888888888888ULL;
constexpr unsigned kCodeBits = 48;                  // on the wire
constexpr uint64_t kMaxCode = 0xFFFFFFFFFFFFULL;

uint16_t Crc16Update(uint16_t crc, uint8_t byte);
uint16_t Crc16(std::string_view bytes, uint16_t crc = 0);
// Appends a data byte, escaped when it is 0x11, 0x13 or 0x1B.
void PutEscaped(std::string& out, uint8_t byte);
// One frame as the server writes it. crc: the running transmit CRC on entry, the CRC of the
// trailer on return (where the next frame starts).
std::string BuildFrame(std::string_view data, uint8_t tag, uint16_t& crc);

// Register text: upper case, OEM code page unless ansi; control bytes become blanks so a text
// cannot turn into a printer command.
std::string DeviceText(std::string_view text, bool ansi);
// The text in exactly `width` characters, cut or padded; centered by left padding when asked.
std::string FieldText(std::string_view text, size_t width, bool centered);

const char* ErrorText(int code);

}  // namespace ceql

// ---- the signals -------------------------------------------------------------------------------

// Manual-reset signals of one link as bits under one lock, so a thread can wait for any one or
// for all of several at once. Every wait has a limit.
class CCeqlSignals {
public:
    enum : uint32_t {
        kHelloWanted = 1u << 0,
        kErrorPending = 1u << 1,
        kRequestReady = 1u << 2,
        kTapeCommandReady = 1u << 3,
        kIdleReady = 1u << 4,
        kStatusReady = 1u << 5,
        kFrameDone = 1u << 6,
        kRequestClosed = 1u << 7,
        kTapeAck = 1u << 8,
        kWriteAck = 1u << 9,
        kResendWanted = 1u << 10,
        kTapeBlockDone = 1u << 11,
        kTapeProcessed = 1u << 12,
        kTapeWalkWanted = 1u << 13,   // records wait for a walk the tape thread may not start
        kLinkDown = 1u << 14,         // silence or a port failure ended the link
        kStop = 1u << 31,   // wakes every wait
    };
    static constexpr uint32_t kDispatch = kHelloWanted | kErrorPending | kRequestReady | kTapeCommandReady;
    static constexpr uint32_t kSendReady =
        kIdleReady | kStatusReady | kFrameDone | kRequestClosed | kTapeAck | kWriteAck;

    void Set(uint32_t bits);
    void Reset(uint32_t bits);
    bool IsSet(uint32_t bit) const;
    // The lowest set bit of `any` (0 on time-out or stop).
    uint32_t WaitAny(uint32_t any, std::chrono::milliseconds limit);
    // How often the link went down (kLinkDown set). Unlike the signal, which the request thread
    // clears once the register is back, the count read before a wait tells every waiter of a loss.
    uint64_t Losses() const;
    // True when every bit of `all` is set within the limit; false on stop, and at once when the
    // link goes down after `losses` was read.
    bool WaitAll(uint32_t all, std::chrono::milliseconds limit, uint64_t losses);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_bits = 0;
    uint64_t m_losses = 0;
};

// ---- the link ----------------------------------------------------------------------------------

// The answer record of a goods or client lookup, filled by the device.
struct CeqlAnswer {
    uint64_t code = 0;
    int32_t price = 0;         // register units
    int32_t quantity = 0;      // thousandths
    uint8_t department = 0;
    uint8_t taxGroup = 0;
    uint8_t group = 1;         // 2 for goods of a negative group (16-byte tape records only)
    std::string name;          // 8-bit, cut by the link
};

// The request of a card payment, as the register sent it; the device may lower the amount.
struct CeqlPayment {
    uint8_t type = 0;
    int64_t amount = 0;        // register units, 48 bits
    std::string echo;          // 4 bytes sent back as they came
};

// Results of CEQL::FindPlu.
enum CeqlLookup : int {
    kLookupError = 0,
    kLookupGoods = 1,
    kLookupNoQuantity = 2,
    kLookupClient = 3,
    kLookupNoClient = 4,
    kLookupClientRemoved = 5,
    kLookupNoCredit = 6,
    kLookupAskClient = 7,
    kLookupTerminal = 8,
};

// Widths and text flags of a model.
struct CeqlWidths {
    size_t name = 14;
    size_t print = 22;
    size_t display = 16;
    bool longGoods = false;
    bool ansi = false;
};

class CEQL : public ISerialEvents {
public:
    static constexpr size_t kReceiveSize = 200;
    static constexpr size_t kRequestSize = 300;
    static constexpr size_t kTapeCommandSize = 100;
    static constexpr size_t kTapeCapacity = 65535;   // records kept per shift
    static constexpr const char* kBookmarkKey = "SOFTWARE\\Kormin\\EQL";

    // port: the owner's port, bound only (it is built after the link). The threads start with
    // Start, once the owner is whole and holds its conversation. requests: the owner's gate of the requests in hand, held
    // by the request and tape threads for each piece of work (the owner ends them through it).
    CEQL(CSerial& port, CWorkGate& requests, int netNumber, uint32_t linkPassword, CeqlWidths widths);
    ~CEQL() override;
    CEQL(const CEQL&) = delete;
    CEQL& operator=(const CEQL&) = delete;

    // The port's event time-out: the silence after which the register counts as gone.
    static uint32_t SilenceMs();

    void Start();
    // Stops and joins both threads (the owner calls it first in its destructor).
    void Stop();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;
    // The port failed (a hang-up, a read or write error): the link is down, and the text logged.
    void OnError(const char* text) final;

    void SendFrame(std::string_view data, uint8_t tag);
    // A frame the register must acknowledge (tag 0x77): 0 or a link result; kNoAnswer at once
    // when the link goes down meanwhile.
    int SendConfirmed(std::string_view data);
    int ReadBookmark(const char* name);
    bool WriteBookmark(const char* name, int value);

    // Goods record into the register; 60 (code exists) sends it again as a change.
    virtual int WritePlu(int32_t npp, uint64_t code, std::string_view name, int32_t price, uint8_t department,
                         uint8_t flag, uint8_t taxGroup, int32_t quantity, uint16_t value);
    void RequestTape();
    int RequestTapeConfirmed();
    void ShowOnDisplay(std::string_view line1, std::string_view line2);
    void PrintLine(std::string_view text, bool centered, bool receipt);
    void PrintText(std::string_view text);
    // The start of the card receipt print-out (00 21 0E 11 00).
    void StartSlip();

    int RegisterNumber() const { return registerNumber; }
    bool LinkAlive() const { return linkAlive; }
    int LinkStatus() const { return linkStatus; }
    size_t TapeRecordSize() const { return m_recordSize; }

    const CeqlWidths widths;

protected:
    // The log hook: the link's errors and the port's (any thread).
    virtual void Log(const char* /*text*/) {}

    // ---- device hooks (run on the request thread or the tape thread)
    // The register's payment request: answered here, on the request thread, unless the owner
    // carries it out on a work of its own and returns once the work has answered it.
    virtual void OnPayment(CeqlPayment& payment) { RunPayment(payment); }
    // The same request said again while the owner ends: the outcome its conversation holds for it
    // told now, without a terminal (true); false leaves it refused, for the device made next.
    virtual bool TellKeptWhileEnding(CeqlPayment& /*payment*/) { return false; }
    virtual int FindPlu(uint64_t code, int32_t quantity, CeqlAnswer& answer, double& discount);
    virtual void PrintSlip() {}
    virtual void OnTerminalCommand(std::string& text) { text.clear(); }
    virtual bool PayByCard(CeqlPayment& payment, std::string& text, bool& print);
    virtual bool OnReceiptClose(int operatorNo, uint32_t number, int year, int month, int day, int hour, int minute,
                                int second);
    virtual bool OnSaleLine(uint64_t code, int32_t quantity, int32_t price, int64_t amount, uint8_t department);
    virtual bool OnDiscountLine(uint64_t code, int32_t price, int64_t amount, uint8_t department, bool item);
    virtual bool OnPayment(uint8_t type, int64_t amount, bool extra);
    virtual bool OnCashInOut(int64_t amount);
    virtual bool OnSubtotal(int64_t amount);
    virtual bool OnLineVoid(int sign);
    virtual bool OnReceiptCancel(int sign);
    virtual bool OnReturnReceipt(int sign);
    virtual bool OnZReport();
    virtual bool OnClientCard(uint64_t card, uint8_t extra);
    // The register said who it is (its identification, on the port thread): its number, 0 when
    // it gave none.
    virtual void Identified(int /*number*/) {}
    // A frame of the register came whole and right (port thread).
    virtual void Spoke() {}
    // Added to the key of the bookmarks of register `number` (any thread): none when they are the
    // number's own.
    virtual std::string BookmarkScope(int /*number*/) { return {}; }

    // ---- the payment request's pieces, for the thread that answers it (holding a pass)
    // The tape read, PayByCard and AnswerPayment; no answer when the link stops meanwhile.
    void RunPayment(CeqlPayment& payment);
    // The tape read before a payment; false once the request is answered as failed (or left
    // unanswered, the link stopping).
    bool ReadTapeForPayment();
    // The answer of PayByCard's result: TellPayment here.
    virtual void AnswerPayment(const CeqlPayment& payment, bool ok, const std::string& text, bool print) {
        TellPayment(payment, ok, text, print);
    }
    // Asks for the tape and waits until the records that came are in the history.
    bool ReadTapeForRequest();
    // The payment's answer: its text shown and the 00 2A message (with the print-out when `print`)
    // or the failure shown with the signal, then the answer end. True when all of it went out.
    bool TellPayment(const CeqlPayment& payment, bool ok, const std::string& text, bool print);
    void AnswerEnd(char letter, bool ok);
    bool Stopping() const { return m_stop; }
    // The register on the line is not known any more (the port opened another device file): the
    // link is down until it identifies itself again. Only while the port is closed.
    void ForgetRegister() { ResetLink(false); }

    CSerial& port;
    std::atomic<int> registerNumber{0};
    std::atomic<int> linkStatus{0};
    std::atomic<bool> linkAlive{false};

private:
    // Receiving (port thread).
    void TakeByte(uint8_t value);
    void TakeControl();
    void OnFrameEnd(uint16_t crc);
    void OnStatus(uint8_t s);
    void Split();
    bool SplitBlock();
    void ResetLink(bool xon);
    // The part of ResetLink that any thread may do.
    void LinkDown();
    void ClearReceive();
    void Write(std::string_view bytes);
    void Control(char letter);

    // Request thread.
    void RequestThread();
    void Hello();
    bool LinkLost();
    bool Attention(char letter);
    // refuse: the device is ending; a request is answered as failed without being carried out.
    void AnswerRequest(bool request, bool refuse = false);
    // What the request thread was woken for, while the device ends.
    void Refuse(uint32_t which);
    void RunTapeCommand();
    void DispatchRequest(const std::string& r);
    void OnRegisterRequest(const std::string& r);
    void OnPaymentRequest(const std::string& r);
    // The payment request `r` (from its type byte on); false when it is too short.
    static bool ReadPayment(const std::string& r, CeqlPayment& payment);
    void Signal();

    // Tape.
    void TapeThread();
    // One walk at a time, on the thread that holds a pass for it.
    void WalkHeld();
    void WalkTape();
    void StoreTapeRecord(const std::string& record, bool last);
    bool ParseTapeRecord(const std::string& record, int sign, int depth);
    bool ParseRange(int first, int last, int sign, int depth);
    bool ParseSale(const std::string& sale, uint64_t& code, int32_t& price, uint8_t& department, int32_t& quantity);
    bool TapeRecord(int number, std::string& out);
    bool LoadTapeBegin();
    bool TapeStart(int& start);
    void ForgetTape();
    void ResetBookmarksAfterError();
    void Report(const char* text) { Log(text); }

    std::chrono::milliseconds Step() const;

    CCeqlSignals m_signals;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_ackStatus{0};
    const int m_netNumber;
    const uint32_t m_password;

    // Port thread only.
    std::string m_rx;
    uint16_t m_rxCrc = 0;
    bool m_escape = false;
    char m_letter = 0;
    std::string m_control;
    bool m_frameBad = false;       // a message of this frame broke the protocol
    std::string m_frameRequest;    // taken from this frame, handed over at its good end
    std::string m_frameTapeCommand;
    int m_tapeOf = 0;              // the register whose tape the store holds

    // Blocks (port thread, but for the flag and the tag).
    std::atomic<bool> m_blockActive{false};
    std::atomic<uint8_t> m_blockTag{0};   // 0x19: a tape block
    uint8_t m_recLength = 0, m_recExtra = 0, m_recPerBlock = 0, m_recDue = 0, m_trailerPairs = 0;
    std::vector<std::string> m_block;
    std::vector<std::pair<std::string, bool>> m_frameRecords;   // taken at a good frame end
    bool m_frameBlockDone = false;
    std::atomic<size_t> m_recordSize{14};

    // Request and tape command handed from the port thread to the request thread; their ready
    // signals change only under this lock, with them.
    std::mutex m_handLock;
    std::string m_request;
    std::string m_nextRequest;     // came while m_request was answered
    std::string m_tapeCommand;

    std::mutex m_txLock;
    uint16_t m_txCrc = 0;
    std::atomic<uint64_t> m_writeFailures{0};   // writes the port refused (closed or failed)

    // The tape store and the cached bookmarks.
    std::mutex m_tapeLock;
    std::map<int, std::string> m_tape;
    int m_tapeBegin = -1;
    int m_tapeLast = -1;
    std::recursive_mutex m_bookLock;   // read-modify-write of the bookmarks
    std::mutex m_walkLock;

    CWorkGate& m_requests;
    std::thread m_requestThread;
    std::thread m_tapeThread;
};
