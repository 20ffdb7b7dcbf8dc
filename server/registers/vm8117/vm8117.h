#pragma once
// CKormin: the link of the VM 8117/8119 registers, over a serial line or one UDP datagram per
// message.
//
// On the serial line a message travels as STX, LEN (n + 0x20), the n bytes with bit 7 set, one
// byte per seven message bytes holding their bit 7 values, two check nibbles (+ 0x20) of the XOR
// and ETX. Single control bytes go between frames: ENQ (the register interrupts a command, which
// is sent again), ACK (a message without answer arrived), NAK (send the last message again), SYN
// (busy: the command's wait is extended) and DC1 (the command is interrupted).
//
// One command is on the line at a time (Exchange). Answers (classes 3, 4 and 10) are taken only
// while a command waits, and only when they carry the command's class and type: an answer that
// comes after its command gave up never ends the next one. The register's own reports (class 1)
// and requests (class 2) go to hooks on the receiving thread; a class 2 request is answered at
// once, and a command that waited meanwhile goes again after the register has acknowledged that
// answer.
//
// What one message sets and a later one reads (the register's identity, the last receipt-data
// sequence number, and the device's part: the receipt's client, the payment number entered, what a
// payment job still owes the register) is the conversation, `TalkState` below: the link reaches it
// through `Talk()`, which the device overrides with the talk kept for its register.
//
// Every device asks the register its clock and number at its start. Until it has answered, the
// receipt data it reports wait (acknowledged; taken as they come once it failed to answer), and the
// device goes on with what is kept for the register only once it has said its number.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/device/conversation.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/goods_code.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"
#include "server/transport/server_socket.h"

namespace vm8117 {

enum ControlByte : uint8_t {
    kStx = 0x02, kEtx = 0x03, kEnq = 0x05, kAck = 0x06, kDc1 = 0x11, kNak = 0x15, kSyn = 0x16,
};

// Message classes (byte 0).
enum MessageClass : uint8_t {
    kClassReport = 1, kClassRequest = 2, kClassCommand = 3, kClassFiscal = 4, kClassFile = 10,
};

// Result codes of the link and the server (the register's own are below 244).
enum Result : int {
    kOk = 0,
    kFileExists = 132,
    kFileNotFound = 136,
    kBadBlock = 144,
    kBadArguments = 160,
    kWrongParameters = 244,
    kNotForVersion = 245,
    kNoMemory = 246,
    kUnknownHost = 247,
    kSocketFailed = 248,
    kEthernetOnly = 249,
    kBadLength = 250,
    kUnknownPacket = 251,
    kTimedOut = 252,
    kUnknownCommand = 253,
    kBusy = 254,
    kLinkError = 255,
};
// The register answers this while its exchange with the tax office's unit is unfinished.
constexpr int kUnitBusy = 32;

constexpr size_t kBufferSize = 600;
constexpr size_t kShortRecord = 32;
constexpr size_t kFullRecord = 80;
constexpr size_t kGoodsRecord = 64;
constexpr size_t kClientRecord = 128;
constexpr size_t kBlock = 512;
constexpr size_t kCodeWidth = 13;
constexpr size_t kNameWidth = 36;
constexpr size_t kTrackWidth = 37;

// File kinds of the block transfer and the file commands.
constexpr uint8_t kFileGoods = 0xC2;
constexpr uint8_t kFileClients = 0xC1;
constexpr uint8_t kFileGoodsPart = 0xC0;
constexpr uint8_t kFileHistory = 0xC7;

// Time-out names, shared with the tests.
inline constexpr char kExchangeKey[] = "vm8117.exchange";     // serial wait unit, 1100
inline constexpr char kSocketKey[] = "vm8117.socket";         // network wait unit, 4300
inline constexpr char kTickKey[] = "vm8117.tick";             // idle tick of the link, 1000
inline constexpr char kFileKey[] = "vm8117.file";             // file announcement, X report: 20000
inline constexpr char kZReportKey[] = "vm8117.z_report";      // 300000
inline constexpr char kRetryKey[] = "vm8117.retry";           // between repeats of a busy answer, 500
inline constexpr char kLineFreeKey[] = "vm8117.line_free";    // payment job waits for the register, 10000

// The serial frame of a message; empty when the message cannot be framed (empty or too long).
std::string EncodeFrame(std::string_view message);

// The message of a whole frame (STX to ETX); false for a short frame, a wrong check or high-bit
// bytes that would lie in the check.
bool DecodeFrame(std::string_view frame, std::string& message);

// The register's clock as it reports it.
struct Clock {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The payment job of one dialogue step.
struct PaymentJob {
    std::string text;            // at most 20 characters, or "REPEAT"
    double amount = 0;
    int code = 0;
    bool viaService = false;
    uint32_t annulled = 0;
};

// A message the register is still to get once the payment device has answered.
struct RegisterStep {
    explicit RegisterStep(std::string m, std::string f = {}, bool unit = false, long wait = 0)
        : message(std::move(m)), failure(std::move(f)), untilUnitFree(unit), timeoutMs(wait) {}

    std::string message;
    std::string failure;           // logged after the result when it fails; empty: not logged
    bool untilUnitFree = false;    // sent again while the register's tax-office unit is busy
    long timeoutMs = 0;            // 0: the link's own wait
    long busyRepeats = 0;
};

// What a payment job owes the register after the payment device's answer: its messages in order,
// then (a day close through the payment service) the same job on the linked terminal.
struct JobRest {
    std::vector<RegisterStep> steps;
    std::optional<PaymentJob> then;
    // A card payment the terminal approved, until the register is told it.
    std::optional<OwedApproval> approval;
};

// The conversation of one register: one struct under the talk's one lock (server/device/
// conversation.h). Never held across an exchange with the register or a database call.
struct TalkState {
    // The register's identity as it last reported it or answered 03 00 (factory 0: not known).
    uint32_t factory = 0;
    uint8_t deviceKind = 0;
    uint8_t firmware = 0;
    Clock clock;
    // The sequence number of the last receipt-data report: its repeat is acknowledged, not stored.
    uint16_t lastSequence = 0xFFFF;
    // The client the register asked for last, until the payment step or the end of its receipt.
    std::optional<ClientRecord> storedClient;
    // The payment number the cashier entered, for the next payment of the receipt.
    uint64_t pendingPaymentId = 0;
    // The client of the receipt under way, written into its history rows.
    std::string clientCode;
    // What a payment job still owes the register.
    std::optional<JobRest> rest;

    bool InTheMiddle() const { return storedClient || pendingPaymentId != 0 || !clientCode.empty() || rest; }
    // An approval the register was not told.
    std::optional<OwedApproval> Owed() const { return rest ? rest->approval : std::nullopt; }
    // A copy for another register than the one whose job this is: what the job owes its register
    // stays out (the other one's request was refused while the job ran, and it asks again).
    void PartPayment() { rest.reset(); }
};
using CTalk = CTalkOf<TalkState>;

// Fields of the goods record (64 bytes) the register keeps.
struct GoodsFields {
    std::string code;          // written in reverse into 13 bytes
    bool keepTail = true;      // a code longer than 13 keeps its last characters (else its first)
    std::string name;
    int64_t price = 0;         // in the register's units
    uint8_t department = 0;
    double discount = 0;       // per cent; negative is a markup
    uint8_t flags = 0;
    uint32_t quantity = 0;     // thousandths (look-ups only)
};
enum GoodsFlag : uint8_t {
    kGoodsWeighed = 0x01, kGoodsNegativeGroup = 0x08, kGoodsNoDiscount = 0x20, kGoodsNotSellable = 0x40,
    kGoodsOption = 0x80,
};
std::string GoodsBytes(const GoodsFields& g);

struct ClientFields {
    std::string code;
    std::string name;
    double discount = 0;
    uint8_t flags = 0;
    std::string track;
    bool credit = false;
    int64_t creditUnits = 0;
};
enum ClientFlag : uint8_t { kClientCredit = 0x40, kClientOption = 0x80 };
std::string ClientBytes(const ClientFields& c);

// The loaded forms of a goods row and a client row (the register's tables and offline files).
GoodsFields LoadedGoods(const OfflinePluRecord& plu, bool penny);
ClientFields LoadedClient(const OfflineClientRecord& client);

// Whether the goods record of `code` holds the price (32 bits of the device's units) and the
// discount (15 bits of hundredths of a percent; bit 15 is its sign); false, logged, with `wide`
// naming the value that does not fit.
bool GoodsFit(ICashReg& device, const std::string& code, double price, double discount, devkit::GoodsValue& wide);
// The same for the client record of `code`: its discount as the goods', and its credit, in the
// device's units, within `credit`.
bool ClientFit(ICashReg& device, const std::string& code, double discount, double credit,
               devkit::NumberField creditField, devkit::GoodsValue& wide);

// The characters of a reversed code field (last byte first, zero bytes skipped).
std::string ReversedCode(std::string_view field);
// Two digits of a BCD byte; -1 when it is not BCD.
int Bcd(uint8_t b);

class CKormin : public ISerialEvents, public IServerSocketEvents {
public:
    // Serial mode when port is 0; host and port name the register on the network otherwise.
    CKormin(CSerial& serial, CServerSocket& socket, std::string host, int port);
    ~CKormin() override;

    bool Network() const { return m_peerPort != 0; }
    static const char* ResultText(int code);

    // ---- receiving (the port's or the socket's thread)
    void OnReceive(const char* data, size_t length) override;  // serial
    void OnReceiveFrom(const sockaddr_in* sender, socklen_t senderLength, const char* data, size_t length) override;
    void OnTimeout() override;
    // The UDP socket, each time it is made: no fragments, and tied to the register's address and
    // port before anything reads it.
    void OnUdpOpened(int socket) override;
    // Errors of the port, the socket and the block transfer; the device logs them.
    void OnError(const char* /*text*/) override {}
    using IServerSocketEvents::OnReceive;

    // ---- sending
    bool SendRaw(std::string_view bytes);
    // The link can carry a message: a serial line's device file is open (a network link always can).
    bool LineUp() { return Network() || m_serial.Usable(); }
    // Sends a command and waits for its answer; the answer's data bytes (from byte 3) go to
    // `answer` when given. timeoutMs 0: the link's own wait unit.
    int Exchange(std::string_view message, std::string* answer = nullptr, long timeoutMs = 0);
    // The register answered the last command (any thread).
    bool Answered() const { return m_answers.Answered(); }
    // Sends a message that the register acknowledges without answer.
    int SendNoAnswer(std::string_view message);
    // Waits for the register to acknowledge the last message without answer.
    bool WaitLineFree(std::chrono::milliseconds limit);
    void ResetLineFree();

    // ---- register commands
    // 03 00: the register's clock and number, as this answer gives them.
    int ReadClock(uint32_t* factory = nullptr, Clock* clock = nullptr);
    int PrintLine(bool secondKind, std::string_view text);
    int PrintTwoColumns(std::string_view left, std::string_view right);
    int CommandEight();
    int ReadTotals(uint32_t& receiptNumber, uint32_t& cash);
    int SetClock(const Clock* clock);
    int SendPayment(uint8_t kind, uint32_t amount);
    int ZReport();
    int AnnounceFile(uint8_t kind, uint16_t blocks);
    int ReadStatus();  // message 04 10; the status word follows

    // The messages of some commands and their waits, for one kept to be sent later.
    std::string LineMessage(bool secondKind, std::string_view text) const;
    std::string TwoColumnsMessage(std::string_view left, std::string_view right) const;
    static std::string EightMessage();
    // Reads the register's clock first while its firmware is unknown (the message depends on it).
    int PaymentMessage(uint8_t kind, uint32_t amount, std::string& message);
    static std::string ZReportMessage();
    static long ZReportWaitMs();

    // ---- block transfer over TCP (network mode only)
    int UploadBlocks(uint8_t kind, uint16_t lastIndex, std::string_view data, int* progress = nullptr);
    // blockValue in: the value the request carries (0xFFFF reads all); out: blocks got − 1.
    int DownloadBlocks(uint16_t& blockValue, std::string& out);

    // Where the register's conversation is kept (the device's; server/device/conversation.h):
    // the link says who the register is there, and asks while it has not said.
    virtual CConversationOf<CTalk>& TalkHold() const = 0;
    // The register's conversation, kept for the register.
    CTalkRef<CTalk> Talk() const { return TalkHold().Now(); }
    uint32_t FactoryNumber() const { return Talk().Lock()->factory; }
    Clock RegisterClock() const { return Talk().Lock()->clock; }
    uint8_t DeviceKind() const { return Talk().Lock()->deviceKind; }
    uint8_t FirmwareVersion() const { return Talk().Lock()->firmware; }
    uint16_t StatusWord() const { return m_status.load(); }
    // The register did not answer who it is: whoever is on the line is asked again.
    void ClearIdentity() { TalkHold().Forget(); }
    // This device has heard the register's number since it was seated or forgot (a conversation
    // reached by a number holds it); until then the link asks it at each idle tick.
    bool IdentityKnown() const { return TalkHold().Heard() && FactoryNumber() != 0; }
    // Not yet: the register has not been asked, or not yet failed to answer (once it has failed,
    // it is served as a register without a past and its reports are taken as they come). A
    // question into a line that has said nothing to this device is no failure of a register's:
    // nobody was there to answer it.
    bool IdentityAwaited() const { return !TalkHold().Heard(); }

    std::atomic<uint8_t> lineWidth{18};
    std::atomic<uint8_t> columnWidth{20};
    const std::string host;

protected:
    // Hooks of the register's messages, on the receiving thread.
    virtual void OnGoodsRequest(std::string& /*record*/, bool /*refund*/) {}
    virtual void OnReceiptData(const std::string& /*record80*/, bool /*full*/) {}
    virtual void OnClientRequest(uint8_t /*kind*/, std::string& /*record*/) {}
    virtual uint8_t OnInteractive(const std::string& /*record80*/, bool /*full*/, std::string& /*out16*/) { return 0; }
    virtual void OnClock() {}
    virtual void OnGoodsSearch(uint16_t /*index*/, std::string& /*record*/) {}
    // Held while the register's number is taken, so that no receipt data is stored meanwhile
    // (none: nothing to hold).
    virtual std::unique_lock<std::mutex> HoldStores() { return {}; }
    // The register said its number ("%08u"), with the stores held. `askedAgain`: it is the answer
    // of the register this device went on serving without a number.
    virtual void RegisterHeard(const std::string& /*number*/, bool /*askedAgain*/) {}
    // The register is served as one without a number (it did not say its number when asked).
    virtual void NamelessHeard() {}
    // Ends the link's own thread and the waits of commands; the device's destructor calls it
    // first, before anything the thread calls into goes.
    void StopLink();
    // The reports acknowledged while the register was asked who it is, once the link has stopped:
    // taken as its register's when it answered meanwhile, otherwise without a number, never
    // dropped with the device.
    void TakeHeldReports();

private:
    int Ask(std::string_view message, std::string* answer, long timeoutMs);
    bool ControlByte(uint8_t b);
    void OnMessage(const std::string& message);
    void OnReport(const std::string& m);
    // A receipt-data report (class 1 type 1), and those that came before the register said who
    // it is (receiving thread).
    void TakeReport(const std::string& m);
    // all: also while the register is awaited (the device ends).
    void TakeEarlyReports(bool all = false);
    void OnRequest(const std::string& m);
    void OnAnswer(const std::string& m);
    static bool UnknownAnswerType(uint8_t cls, uint8_t type);
    // With m_lock held: the command that waits for its answer, if one does, ends with this
    // result and its waiter is woken; false when none waits.
    bool EndWaiting(int result);
    std::string Encode(std::string_view message) const;
    // Has the clock thread ask the register who it is, unless a question is under way.
    void StartClockThread();
    void ClockThread();
    // Asks the register who it is while it has not said, at the idle tick's pace once it failed to.
    void AskWhoAgain();
    // The register's number and clock from its answer or clock report, taken onto its
    // conversation; what it said is returned as it said it (another thread may move the device to
    // another conversation right after).
    struct Said {
        uint32_t factory = 0;
        Clock clock;
    };
    Said SetIdentity(std::string_view data, size_t clockAt, bool hasKind);
    // The clock thread's question failed: the register is served as one without a number, unless
    // it said its number meanwhile through another question, or nobody was there to ask: the line
    // had said nothing to this device when it was asked, and nothing answered (`anyoneThere`
    // false: a register plugged in after the question was sent is asked again, its reports held
    // meanwhile, and goes on as who it is).
    void NoIdentityGiven(bool anyoneThere);

    CSerial& m_serial;
    CServerSocket& m_socket;
    sockaddr_in m_peer{};
    const int m_peerPort;

    // The hand-over between the receiving side and the waiting command.
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_rx;
    std::string m_exchangeFrame;     // the running command, encoded, for a resend
    std::string m_noAnswerFrame;     // the last message without answer, until acknowledged
    bool m_pending = false;          // a command waits for its answer
    bool m_answered = true;
    bool m_lineFree = true;
    int m_result = 0;
    uint8_t m_waitClass = 0, m_waitType = 0;
    std::string* m_answer = nullptr;
    int m_syn = 0;
    bool m_stopping = false;

    std::mutex m_exchangeLock;       // one command on the line at a time (commands, clock thread, payment job)
    devkit::CAnswerRecord m_answers;

    std::atomic<uint16_t> m_status{0};

    // A number said (SetIdentity) and the clock thread's giving up (NoIdentityGiven) are decided
    // one at a time: giving up never undoes a number taken after its look.
    std::mutex m_identityLock;
    std::mutex m_threadLock;
    std::thread m_clockThread;
    bool m_askWanted = false;   // under m_lock: a question asked of the clock thread, until it ends
    std::atomic<std::chrono::steady_clock::rep> m_askEnded{0};   // when the clock thread's last question ended
    std::atomic<bool> m_lineSpoke{false};   // anything came from the line since the device was made

    std::mutex m_earlyLock;
    std::deque<std::string> m_early;   // the receiving thread's, and the destructor's once it ended
};

}  // namespace vm8117
