#pragma once
// The Fasy Pos6200 register link (CPos6200) and its message dispatchers; the Fasy 2200 speaks it
// unchanged.
//
// The register is the active side. It sends request frames
//   EOT, length (frame length + 40), two header bytes, class letter A-D, two digits, one byte,
//   payload, STX, check ((XOR of every byte up to the STX) & 0x7F) + 0x28, ETX
// and the server answers each with the text the dispatcher of its code returns: framed the same
// way with the last request's header bytes, or as one raw byte (ACK, NAK, DLE). Bytes above
// 0x7F go out lowered by 0x10 and come in raised by 0x10.
//
// The server reaches the register in two ways: a pending command rides on the answer to the
// register's next interactive message (after a DLE has made it greet), and in fiscal-printer mode
// a fiscal command frame is answered by ACK, NAK, CAN or a D01 result frame.
//
// Threads: OnReceive and OnTimeout run on the port thread, the dispatchers under it. Commands
// and the device's worker threads use SendFiscalCommand, SendPending and WakeUp, which wait on
// manual-reset events with deadlines. m_lock guards the texts shared between the threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/devkit/answer_record.h"
#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

class CPos6200;

enum Pos6200Byte : uint8_t {
    kPosStx = 0x02,
    kPosEtx = 0x03,
    kPosEot = 0x04,
    kPosAck = 0x06,
    kPosDle = 0x10,
    kPosNak = 0x15,
    kPosCan = 0x18,
};

// Results of fiscal commands and pending requests: 0 done, the others the register's or ours.
enum Pos6200Result : int {
    kPosOk = 0,
    kPosNakResult = 250,
    kPosCanResult = 251,
    kPosNotFiscal = 252,
    kPosFailed = 253,
    kPosNoLink = 254,
    kPosNoAnswer = 255,
};

// The frame the server or the register sends: `header` is the two header bytes, `payload` is
// already converted.
std::string Pos6200Frame(std::string_view header, std::string_view payload);
uint8_t Pos6200Check(std::string_view upToStx);
// Outgoing payload bytes above 0x7F are lowered by 0x10, incoming ones above 0x6F raised.
std::string Pos6200Lower(std::string_view text);
std::string Pos6200Raise(std::string_view text);

// The fields of a message between ':' separators; `keepEmpty` false drops the empty ones (the
// greeting's rule). A text without a separator is one field.
std::vector<std::string> Pos6200Fields(std::string_view text, bool keepEmpty);
// Field i as text ("" when missing), as a whole number, and as a quantity (decimal comma).
std::string Pos6200Field(const std::vector<std::string>& fields, size_t i);
long Pos6200Number(const std::vector<std::string>& fields, size_t i);
double Pos6200Quantity(const std::vector<std::string>& fields, size_t i);

// One handler per message code. Dispatch gets the payload after the code and its spare byte and
// returns the answer ("" sends nothing, one character other than '*' goes raw).
class IPos6200Dispatcher {
public:
    static constexpr size_t kPayloadSize = 99;
    virtual ~IPos6200Dispatcher() = default;
    virtual std::string Dispatch(std::string_view payload);
    // A pending command may be appended to this answer.
    virtual bool CanCarryPending() const { return false; }
    virtual std::string BuildAnswer() { return "*"; }

    std::string payload;   // kept by Dispatch, at most kPayloadSize characters

protected:
    void Keep(std::string_view text);
};

class CHelloDispatcher : public IPos6200Dispatcher {
public:
    explicit CHelloDispatcher(CPos6200* owner) : owner(owner) {}
    std::string Dispatch(std::string_view payload) override;
    bool CanCarryPending() const override { return true; }
    std::string BuildAnswer() override { return "0;"; }
    CPos6200* owner;
};

class CPluDispatcher : public IPos6200Dispatcher {};
class CCustomerDispatcher : public IPos6200Dispatcher {};
class CMultiFunctionDispatcher : public IPos6200Dispatcher {};

class CInteractiveDispatcher : public IPos6200Dispatcher {
public:
    bool CanCarryPending() const override { return true; }
    std::string BuildAnswer() override { return "0;"; }
};

class CProgrammDispatcher : public IPos6200Dispatcher {
public:
    std::string Dispatch(std::string_view) override { return BuildAnswer(); }
};

class CHistoryDispatcher : public IPos6200Dispatcher {
public:
    std::string BuildAnswer() override { return std::string(1, char(kPosAck)); }
};
class CReportDispatcher : public CHistoryDispatcher {};

class CConnectionDispatcher : public IPos6200Dispatcher {
public:
    std::string Dispatch(std::string_view) override { return "XXXX:XX;"; }
    bool CanCarryPending() const override { return true; }
};

// The register's answer to a fiscal command: "…:…:number:…:result:flag".
class CFRDispatcher : public IPos6200Dispatcher {
public:
    explicit CFRDispatcher(CPos6200* owner) : owner(owner) {}
    std::string Dispatch(std::string_view payload) override;
    // Ends the wait of the fiscal command with this result.
    void Complete(int code);

    devkit::CDeviceEvent resultEvent{false};
    std::atomic<int> resultCode{0};
    std::atomic<int> answerNumber{0};
    std::atomic<int> answerFlag{0};
    CPos6200* owner;
};

// What the register's greeting told.
struct Pos6200Greeting {
    std::string identity;   // at most 8 characters; the register's number
    std::string whole;      // the whole field: who the register is (numbers may share 8 characters)
    std::string date;       // 20YYMMDD
    std::string time;       // hh:mm
    std::array<int32_t, 3> numbers{};
    int32_t modeBits = 0;
    bool modeReported = false;
};

class CPos6200 : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 250;
    static constexpr size_t kMaxText = 250;
    // Largest answer whose length byte (text + 47) still fits a byte.
    static constexpr size_t kMaxAnswer = 255 - 47;
    static constexpr size_t kTableSizes[4] = {2, 91, 79, 2};

    // port: the owner's port, only bound here. fiscal: the register takes fiscal commands (the
    // row's mode is the fiscal printer) until its greeting says otherwise.
    CPos6200(CSerial& port, bool fiscal);
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Frames and writes one answer or command; nothing for a text over 250 characters.
    bool SendFrame(std::string_view text);
    int SendFiscalCommand(const std::string& text);
    // "%S$<at most 30 characters>$a".
    int PrintFiscalText(const std::string& text);
    // The text rides on the answer to the register's next interactive message; true when the
    // register acknowledged that answer. `taken` runs on the port thread at that acknowledgement,
    // before the register's next frame is read: what the text settles is settled for the request
    // the register sends right after it, however late the waiting thread wakes.
    bool SendPending(const std::string& text, std::function<void()> taken = {});
    // DLE; true when the register greets in time (a greeting answered since the DLE was about to go).
    bool WakeUp();
    // The register greeted the last DLE (any thread).
    bool Answered() const { return m_answers.Answered(); }
    // Ends the waits of SendPending and WakeUp at once and refuses new ones: the device stops.
    void Abort();
    // The port failed (its thread reports it and ends): the waits of SendPending and WakeUp end at
    // once, failed, until the register is heard again, and the register counts as not answering
    // until it greets again.
    void LinkFailed();
    bool LinkDown() const { return m_linkFailed; }

    // The table entry of a code (class 'A' to 'D'); none for an empty or unknown one.
    IPos6200Dispatcher* GetDispatcher(char cls, int number) const;
    void SetDispatcher(char cls, int number, std::unique_ptr<IPos6200Dispatcher> dispatcher);

    Pos6200Greeting Greeting() const;
    std::string Identity() const;
    // Who the greeting said the register is, told apart beyond its number's 8 characters.
    std::string WholeIdentity() const;
    bool FiscalMode() const { return m_fiscal; }
    // Called by the hello and fiscal-answer dispatchers (port thread); both count once the
    // answer to their frame is out.
    void TakeGreeting(const Pos6200Greeting& g);
    void TakeFiscalAnswer(int code);

    // The register has not greeted this device yet, so which conversation its requests belong to is
    // not known (the owner's answer): they are refused with NAK, to be said again, and DLE asks it
    // to greet. Port thread.
    virtual bool Awaiting() const { return false; }
    // The register sent a well-formed frame or a single ACK, NAK or CAN (port thread).
    virtual void Spoke() {}

    // The port can carry a command now (a port whose thread ended is closed first).
    bool LinkUsable();
    // No frame is being dispatched: set while the port thread is idle.
    devkit::CDeviceEvent idle{true};

    CSerial& port;

private:
    void HandleFirstByte(uint8_t b);
    void HandleFrame();
    void WriteRaw(uint8_t b);
    void CompleteFiscal(int code);
    void CompleteFiscalAnswer(int code);

    std::array<std::array<std::unique_ptr<IPos6200Dispatcher>, 91>, 4> m_tables;
    CFRDispatcher* m_fr = nullptr;
    std::atomic<bool> m_fiscal;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_linkFailed{false};
    std::atomic<bool> m_fiscalWaiting{false};
    devkit::CDeviceEvent m_pendingDone{true};
    devkit::CDeviceEvent m_greeted{true};
    std::atomic<uint64_t> m_greetings{0};   // greetings answered (port thread)
    devkit::CAnswerRecord m_answers;

    mutable std::mutex m_lock;   // the texts below
    Pos6200Greeting m_greeting;
    std::string m_header = "  ";
    std::string m_lastAnswer;
    std::string m_pending;
    bool m_pendingSent = false;
    bool m_answerOutstanding = false;   // a framed answer waits for the register's ACK
    devkit::CDeviceEvent m_answerSettled{true};   // set while none does
    std::atomic<bool> m_greetingArrived{false};
    // The `taken` of the SendPending that waits, and whether the register acknowledged its text;
    // locked before m_lock, so the waiter that gives up cannot clear them while `taken` runs.
    std::mutex m_takenLock;
    std::function<void()> m_taken;
    bool m_pendingTaken = false;

    std::string m_rx;   // port thread only
    std::optional<int> m_fiscalAnswer;   // port thread only: a D01 result until its ACK is out
};
