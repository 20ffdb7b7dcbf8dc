#pragma once
// The EKR register link (CEkr3102), shared by the BelEKR 3102, EKR 3110 and EKR 2102.
//
// Frames start with 7F 02 and the register's address. A control frame is one more byte:
// C5 poll or go on, C6 acknowledgement, D5 check error. A data frame is 80, L, L data bytes and
// a check (L + sum of the data, modulo 256); in the register's frames a data byte 7F comes as
// 7F 10. The data begin with a class and a code, which pick the dispatcher of the message.
//
// The register speaks first with a data frame; the server acknowledges it (C6 C5) and handles it
// at once, the register asks for the answer with C5 and acknowledges a data answer with C6. The
// 3102 and 3110 are polled with C5 after every silence; the 2102 ("passive") is never polled and
// a stray C5 of it is answered with C5 (unless it is owed an answer from before a start).
//
// Everything runs on the port thread: received bytes, time-outs and the dispatchers' hooks.
//
// A message taken is the device's request in hand while the server works on it and the register
// collects its answer on the line (until the answer is acknowledged, the register moves on or it
// lets the link's time-out pass): a device that ends meanwhile answers it first. The answer waits
// in the conversation (EkrState, reached through Talk()) until the register has it, so a device
// that ends never waits for the register to come back: the device made next on the line delivers
// it on a late poll. A message said again before its answer went out (the register missed our
// acknowledgement) is acknowledged again and gets that answer: it is not carried out twice. A
// device that ends takes no new message: it leaves the frame unacknowledged on the line, where the
// device made next takes it (or the register says it again to that device). Nor does it poll, or
// tell a register asking for an answer that nothing is current: an ask it holds no answer for goes
// back to the line, and the device made next answers it from the conversation it takes over. The receipt the register has open, the client it names and the
// register's number from its hello are kept there too: the device made next goes on with them.
//
// The register asks for its answer on its own clock, however long it was busy, and a poll of ours
// that crosses its ask reaches it as "nothing current": it says its message again. So while an
// answer waits for the register's ask (`ekr.ask` from its acknowledgement, or from the answer last
// sent), no device on the line polls: neither the one that took the message nor one made again
// since, which reads the wait from the conversation last on its line before its register spoke,
// nor one that knows nothing of its register when the rows tell of an answer it may still ask for
// (the server started again meanwhile).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/devkit/exchange_in_hand.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"

class CEkr3102;

enum EkrControl : uint8_t { kEkrPoll = 0xC5, kEkrAck = 0xC6, kEkrCheckError = 0xD5, kEkrIdle = 0xD6 };

// What a goods request is answered with (result 0).
struct EkrGoods {
    std::string name;          // in the register's alphabet, at most 32
    uint64_t price = 0;        // whole units of the register
    uint16_t percentFirst = 0;   // a negative percentage, hundredths of a per cent
    uint16_t percentSecond = 0;  // a positive percentage, hundredths of a per cent
    uint8_t department = 0;
};

class IEkr3102Dispatcher {
public:
    explicit IEkr3102Dispatcher(CEkr3102* owner) : owner(owner) {}
    virtual ~IEkr3102Dispatcher() = default;
    IEkr3102Dispatcher(const IEkr3102Dispatcher&) = delete;
    IEkr3102Dispatcher& operator=(const IEkr3102Dispatcher&) = delete;
    // The message from its class byte on. Clearing owner->current ends the exchange at once.
    virtual void Dispatch(std::string_view message) = 0;
    // The data answer to the message just dispatched; false when it has none (the exchange ends
    // at the register's next poll).
    virtual bool GetReply(std::string& answer);

    CEkr3102* owner;
};

// 09 02: the register's identity.
class C0902Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& answer) override;
    uint8_t status = 0;
};

class C0905Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
    uint8_t value = 0;
};

// 0A 01: a goods request.
class C0A01Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& answer) override;
    // code: decimal digits; quantity: thousandths; kind: 1 sale, 2 cancel. 0 when `goods` was filled.
    virtual uint8_t FindPlu(const std::string& code, int64_t quantity, uint8_t kind, EkrGoods& goods);
    // The answer 0A 02 with `result`, and for 0 the goods.
    static std::string Answer(uint8_t result, const EkrGoods& goods);

    uint8_t result = 1;
    EkrGoods goods;
};

// 0A 03 (item cancel) and 0A 04 (annulment): no data besides the message itself.
class C0A03Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
};

class C0A04Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
};

// 0A 05: a receipt discount; `data` from message byte 3, 18 bytes (long) or 11.
class C0A05Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& answer) override;
    std::string data;
    bool longForm = false;
};

// 0A 07: a receipt close; `data` from message byte 3, at most 35 bytes.
class C0A07Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
    std::string data;
};

// 0A 08: a price the cashier entered for the last item.
class C0A08Dispatcher : public IEkr3102Dispatcher {
public:
    using IEkr3102Dispatcher::IEkr3102Dispatcher;
    void Dispatch(std::string_view message) override;
    virtual void OnSale(const std::string& /*code*/, int64_t /*value*/, uint8_t /*department*/, uint8_t /*kind*/) {}
};

// The receipt the register rings up, as the device's hooks leave it after each message.
struct EkrReceipt {
    bool open = false;     // its first item row is written
    ClientRecord client;   // the client card scanned; its credit is what is left while the receipt is open
};

// The register's conversation with the server (server/device/conversation.h), under the talk's
// lock: the register's identity, the message taken and its answer until the register has it, and
// the receipt. Only the port thread changes it; handed to the device made next.
struct EkrState {
    // The register's identity from its last hello, which it sends only when it starts: the rows
    // of every later message carry the register number. The device keeps the conversation under
    // them.
    std::string factoryNumber;    // 12 characters of the hello
    std::string registerNumber;   // at most 8
    std::string message;   // the message under way; empty: none
    std::optional<std::string> answer;   // its data answer; none when the exchange ends at the next poll
    bool sent = false;     // the answer went out at least once
    // Since when the answer waits for the register's ask: its message acknowledged, or the answer
    // last sent (the register may not have had it and ask again).
    std::chrono::steady_clock::time_point due{};
    EkrReceipt receipt;
    // Nothing was taken on this conversation yet: the server knows nothing of what the register
    // said before (it started again, or the device before never heard who the register is). An
    // answer still owed and whose open rows these are then come from the database alone; a
    // message is a new one (the register says a frame again only when it never had our
    // acknowledgement, and nothing is carried out before that goes out).
    bool taken = false;
    bool sought = false;   // the register's number was looked for in the row's open rows

    // The register says the message under way again before it had its answer. Once the answer
    // went out, the same message again is the register's next one (the same goods scanned again):
    // only the register's poll or check error asks for the answer then.
    bool Repeats(std::string_view again) const { return !message.empty() && !sent && message == again; }
    void End() {
        message.clear();
        answer.reset();
        sent = false;
    }
    // An answer waits for the register to ask for it (within `wait` of its acknowledgement).
    bool AskAwaited(std::chrono::milliseconds wait) const {
        return !message.empty() && answer && std::chrono::steady_clock::now() - due < wait;
    }
    // An answer not yet collected, a receipt open or a client named.
    bool InTheMiddle() const { return !message.empty() || receipt.open || !receipt.client.code.empty(); }
};
using CEkrTalk = CTalkOf<EkrState>;

class CEkr3102 : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 250;
    static constexpr size_t kMaxData = 240;
    static constexpr size_t kGoodsAnswer = 72;

    // port: the owner's port, only bound here (it is constructed after this part); requests:
    // the owner's gate of the requests in hand. The port's events go to `exchange`.
    CEkr3102(CSerial& port, CWorkGate& requests, uint8_t address, bool passive);
    // The port's event time-out: 300 ms, 1000 ms for the passive register.
    static uint32_t EventTimeoutMs(bool passive);

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    void SendData(std::string_view data);
    void SendControl(uint8_t code);

    // BCD digits, last byte first, high nibble first, leading zeros dropped; "0" for none.
    static std::string BcdToText(std::string_view bytes);
    // Capitals in code page 866 positions; control characters, ':' and '_' as spaces.
    static std::string ToDeviceText(std::string_view text);

    // The register number of the last identity message (at most 8).
    std::string RegisterNumber() { return Talk().Lock()->registerNumber; }
    // The register's conversation: the device's, when the link belongs to one.
    virtual CTalkRef<CEkrTalk> Talk() { return CTalkRef<CEkrTalk>(m_ownTalk); }
    // The conversation of the register on the line, for what the line itself must not do to it
    // (a poll across its ask): Talk(), or before the register has spoken to a device made again,
    // the one its line's register left.
    virtual CTalkRef<CEkrTalk> LineTalk() { return Talk(); }
    // The register's hello said who it is (the 12 bytes of its factory number, its register
    // number): kept in the conversation.
    virtual void Identified(const std::string& factory, const std::string& number);
    // Bytes came from the register: the device settles whose conversation they go on with before
    // anything reads it.
    virtual void BeforeMessage() {}
    // The register asks for an answer while nothing is in hand and nothing was taken on the
    // conversation: the answer it still waits for from before, as the database tells it; none
    // when the database tells of none.
    virtual std::optional<std::string> AnswerOwed() { return std::nullopt; }
    // Nothing is known of the register on the line (the server started since it last spoke) and
    // the database tells of an answer it may still ask for (as AnswerOwed, read only).
    virtual bool AnswerOwedByRows() { return false; }

    const uint8_t address;
    const bool passive;
    CSerial& port;

    IEkr3102Dispatcher* current = nullptr;   // the message being dispatched

    std::unique_ptr<C0902Dispatcher> d0902;
    std::unique_ptr<C0905Dispatcher> d0905;
    std::unique_ptr<C0A01Dispatcher> d0A01;
    std::unique_ptr<C0A03Dispatcher> d0A03;
    std::unique_ptr<C0A04Dispatcher> d0A04;
    std::unique_ptr<C0A05Dispatcher> d0A05;
    std::unique_ptr<C0A07Dispatcher> d0A07;
    std::unique_ptr<C0A08Dispatcher> d0A08;
    // The port's events go here first (a failed link ends the exchange in hand).
    devkit::CExchangeInHand exchange;

private:
    void OnByte(uint8_t b);
    void OnControl(uint8_t code);
    void OnDataFrame();
    void Write(const std::string& bytes);
    IEkr3102Dispatcher* Pick(uint8_t cls, uint8_t code) const;

    // The answer waiting for the register, or the end of the exchange.
    void Collect();
    // AnswerOwed sent as the answer of an exchange in hand; false when none was.
    bool CollectOwed();
    // An answer waits for the register's ask on this line: no poll may cross it.
    bool AskAwaited();
    // The device ends: the register's control frame `code`, which it has nothing to answer, is
    // left on the line for the device made next (true); false while the device serves.
    bool LeftToNext(uint8_t code);

    CEkrTalk m_ownTalk;
    // Its first silence looked whether the rows tell of an answer owed (AnswerOwedByRows), and
    // since when, when they did; port thread only.
    bool m_owedLooked = false;
    std::optional<std::chrono::steady_clock::time_point> m_owedSince;
    std::string m_rx;
    bool m_stuffing = false;
};
