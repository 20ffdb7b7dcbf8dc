#pragma once
// The Elektronika register link (CElektronika).
//
// Text frames: STX, the text, two check characters (the 8-bit sum of the text as two nibbles
// + 0x30) and ETX; a text that begins with 04 or 05 keeps those two bytes as its header instead
// of STX. Single bytes carry the rest: 19 poll, 06 acknowledgement, 15 refusal.
//
// The register polls with 19. The server first reads its identity (a 05 02 request with the
// address, then ":000000000", which the register answers with a '9' message); later polls are
// answered with 19. A device made on a line reads it too: what is kept for a register is its own
// only once it has told its identity. An identity cut short or blank, or one refused past the
// repeat limit, names no register: it is served as one without a past and asked again every tenth
// poll. Each good frame is acknowledged
// with 06, handed to the dispatcher of its type ('1', '3' goods; '6'..'<' the journal) and its
// answer, if any, sent, then 19.
//
// Everything runs on the port thread: received bytes, time-outs and the dispatchers' hooks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/device/conversation.h"
#include "server/transport/serial.h"

class CElektronika;

// The register's conversation with the server (server/device/conversation.h): its identity, read
// once it polls and stamped on every row, and the receipt under way (its running total and payment
// kind). The port thread changes it; log lines read the identity on any thread.
struct ElektronikaState {
    std::string factoryNumber;  // empty until the register told it
    bool receiptOpen = false;   // NotifyLinked(1) was sent for it
    double total = 0;           // of its '7' and '8' messages
    uint8_t paymentKind = 0;    // of its last '8' message

    bool InTheMiddle() const { return receiptOpen; }
    // The receipt has ended: the register stays who it is.
    void EndReceipt() {
        receiptOpen = false;
        total = 0;
        paymentKind = 0;
    }
};
using CElektronikaTalk = CTalkOf<ElektronikaState>;

class IElektronikaDispatcher {
public:
    explicit IElektronikaDispatcher(CElektronika* owner) : owner(owner) {}
    virtual ~IElektronikaDispatcher() = default;
    IElektronikaDispatcher(const IElektronikaDispatcher&) = delete;
    IElektronikaDispatcher& operator=(const IElektronikaDispatcher&) = delete;
    // The message from its type character on; the answer text, or none.
    virtual std::optional<std::string> Dispatch(std::string_view message) = 0;

    CElektronika* owner;
};

// '1' lookup, '3' sale.
class CE92PluDispatcher : public IElektronikaDispatcher {
public:
    static constexpr const char* kNone = "8000NONENONENONE00000000";
    using IElektronikaDispatcher::IElektronikaDispatcher;
    std::optional<std::string> Dispatch(std::string_view message) override;
    virtual std::optional<std::string> BuildAnswer() { return std::string(kNone); }

    std::string code;          // leading zeros dropped
    double quantity = 0;
    uint8_t department = 0;    // the digit at character 5
    bool refund = false;       // a sale ('3') rather than a lookup
};

class CE92HistoryDispatcher : public IElektronikaDispatcher {
public:
    using IElektronikaDispatcher::IElektronikaDispatcher;
    std::optional<std::string> Dispatch(std::string_view) override { return std::nullopt; }
};

class CE92InfoDispatcher : public IElektronikaDispatcher {
public:
    using IElektronikaDispatcher::IElektronikaDispatcher;
    std::optional<std::string> Dispatch(std::string_view message) override;
};

class CElektronika : public ISerialEvents {
public:
    static constexpr size_t kMaxText = 250;
    static constexpr uint8_t kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15, kPoll = 0x19;

    // port: the owner's port, only bound here (it is constructed after this part).
    CElektronika(CSerial& port, uint32_t netNumber);
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;
    void SendText(std::string_view text);
    // The frame of a text (header, text, check, ETX).
    static std::string Frame(std::string_view text);

    std::string FactoryNumber() { return Talk().Lock()->factoryNumber; }
    void SetFactoryNumber(std::string number) { Talk().Lock()->factoryNumber = std::move(number); }
    // The register told its identity (port thread); empty: it gave none.
    void OnIdentity(const std::string& number);
    // The register said `number` to a device that did not know it (port thread).
    // `askedAgain`: the answer of the register it went on serving without a number, asked again.
    virtual void OnRegisterHeard(const std::string& number, bool askedAgain) {
        (void)number;
        (void)askedAgain;
    }
    // Where the conversation with the register is kept (the device's, when the link belongs to
    // one; server/device/conversation.h): the link says there who the register is, and asks it at
    // the next poll while it has not.
    virtual CConversationOf<CElektronikaTalk>& TalkHold() { return m_ownTalk; }
    CTalkRef<CElektronikaTalk> Talk() { return TalkHold().Now(); }

    CSerial& port;
    const std::string identityRequest;

    std::unique_ptr<CE92PluDispatcher> pluDispatcher;
    std::unique_ptr<CE92HistoryDispatcher> historyDispatcher;
    std::unique_ptr<CE92InfoDispatcher> infoDispatcher;

private:
    void OnByte(uint8_t b);
    void OnFrame();
    void SendByte(uint8_t b);
    // The register's poll is answered with the identity request: it has not told it to this
    // device, or told none and was not asked for a while.
    bool IdentityWanted();

    int m_timeouts = 0;
    std::string m_pending;
    std::string m_rx;
    std::string m_lastAnswer;
    bool m_identityPending = false;
    int m_naks = 0;
    int m_pollsSinceAsked = 0;
    CConversationOf<CElektronikaTalk> m_ownTalk;
};
