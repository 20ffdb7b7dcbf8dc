#pragma once
// The Ditron register link (CDitron), shared by the Ditron EU200CS and Ditron 258.
//
// Frames both ways: DLE STX, a sequence byte, a frame byte, the data, DLE ETX and a check byte
// (03 XOR every byte after DLE STX); a DLE inside is doubled. The register's frames carry their
// letter at body byte 4 (B, F, G, T, U, Y), the server's start with it ('U', 0, sub-command for a
// command). Single bytes: ENQ (answered ACK), ACK, NAK (the last frame again).
//
// The register first sends an 8-byte BEL frame; until then the server sends 1F on every silence
// and commands fail with 136, as they always do in on-line mode. The server then reads the register's parameters and factory number
// on its own. A command waits for the line, sends its 'U' frame and waits for the 'U' answer;
// three silences in a row end the wait with 153.
//
// A device made on a line whose register has announced itself to a device before asks it its
// parameters and number all the same, as at its start: only its number tells it which register it
// is, and what is kept for it (another one is started as at a server start). The
// register's own messages that come before that are acknowledged and handled once it has said who
// it is.
//
// One mutex guards the link. The port thread holds it while it handles what arrived, the goods
// and journal hooks included; a command holds it only to send and to read the result. What the
// register told of itself (its announcement, sequence, field widths and factory number) and the
// receipt under way are the conversation (DitronState), under its own lock taken inside the
// link's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/device/conversation.h"
#include "server/transport/serial.h"

class CDitron;

// The register's fields as its parameters (the answer to 'U' sub-command 1) gave them.
struct DitronLayout {
    bool textCodes = false, hasPrice = false, hasQuantity = false;
    size_t codeWidth = 0, nameWidth = 0, sumWidth = 0, quantityWidth = 0, priceWidth = 0;
    uint32_t capacity = 0, records = 0;
};

// What the register told of itself, which every later frame is read and written by, and the
// receipt under way between its journal records.
struct DitronState {
    bool linked = false;             // the BEL frame came
    uint8_t sequence = 0, frameId = 0;   // of the server's next frame
    DitronLayout layout;             // codeWidth 0 until the parameters are read
    std::string factoryNumber;       // from the 'T' answer
    uint64_t currentOperator = 0;
    uint64_t client = 0;
    double receiptTotal = 0;
    bool lines = false;              // the receipt has rows

    // What the register told of itself is no middle: a device made without it learns it anew. The
    // operator is (a record of its own names it before the receipt's rows, which carry it).
    bool InTheMiddle() const { return lines || client != 0 || currentOperator != 0; }
};
using CDitronTalk = CTalkOf<DitronState>;

enum DitronResult : int {
    kDitronOk = 0, kDitronExists = 3, kDitronEnd = 7, kDitronNotOffLine = 136, kDitronNoAnswer = 153,
    kDitronBadCommand = 255,
};

class IDitronDispatcher {
public:
    explicit IDitronDispatcher(CDitron* owner) : owner(owner) {}
    virtual ~IDitronDispatcher() = default;
    IDitronDispatcher(const IDitronDispatcher&) = delete;
    IDitronDispatcher& operator=(const IDitronDispatcher&) = delete;
    // The message data after its letter.
    virtual void Dispatch(std::string_view data) = 0;

    CDitron* owner;
};

class CDitronBDispatcher : public IDitronDispatcher {
public:
    using IDitronDispatcher::IDitronDispatcher;
    void Dispatch(std::string_view data) override;
};

// A goods request.
class CDitronFDispatcher : public IDitronDispatcher {
public:
    using IDitronDispatcher::IDitronDispatcher;
    void Dispatch(std::string_view data) override;
    // quantity in thousandths; answers the register itself.
    virtual void OnGoods(const std::string& code, int64_t quantity, bool text);
};

// A sale the register reports; nothing is done with it here.
class CDitronGDispatcher : public IDitronDispatcher {
public:
    using IDitronDispatcher::IDitronDispatcher;
    void Dispatch(std::string_view) override {}
};

class CDitronTDispatcher : public IDitronDispatcher {
public:
    using IDitronDispatcher::IDitronDispatcher;
    void Dispatch(std::string_view data) override;
};

class CDitronUDispatcher : public IDitronDispatcher {
public:
    using IDitronDispatcher::IDitronDispatcher;
    void Dispatch(std::string_view data) override;
};

// A journal record.
class CDitronYDispatcher : public IDitronDispatcher {
public:
    using IDitronDispatcher::IDitronDispatcher;
    void Dispatch(std::string_view) override {}
};

class CDitron : public ISerialEvents {
public:
    static constexpr size_t kMaxData = 200;
    static constexpr size_t kMaxFrame = 250;

    // port: the owner's port, only bound here (it is constructed after this part).
    CDitron(CSerial& port, bool ansiNames, bool online);
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Lock held.
    void SendFrame(std::string_view data);
    // A 'U' command and its result; 136 with nothing sent in on-line mode.
    int Command(uint8_t subCommand, std::string_view data);
    // Whether a goods code fits the register's code field as its parameters gave it.
    bool CodeFits(const std::string& code);
    // price: in the register's units, held against its price field (SumDigits) by the caller.
    int WritePlu(int operation, const std::string& code, const std::string& name, uint8_t tax, uint64_t price);
    // The decimal digits of the goods record's price field, as the register's parameters gave it.
    int SumDigits();
    // The 'T' request: the factory number, or "" when it did not come.
    std::string AskFactoryNumber();
    // The register said its factory number: what the device goes on with (server/device/
    // conversation.h). The link alone goes on with its own.
    virtual RegisterOnLine Identified(const std::string&) { return RegisterOnLine::First; }
    // The register this device read still talks to it: false once it answered on another device
    // (server/device/conversation.h). The link alone keeps its own.
    virtual bool StillHeard() { return true; }
    // A well-formed frame of the register came (port thread).
    virtual void Spoke() {}
    // Lock held: the register said its number ('T' answer).
    void OnNumber(const std::string& number);
    // The register has announced itself and answered its last request.
    bool Answered();
    // The conversation with the register (the device's, when the link belongs to one).
    virtual CTalkRef<CDitronTalk> Talk() { return CTalkRef<CDitronTalk>(m_ownTalk); }

    static uint64_t FromBcd(std::string_view data);
    // A register text: capitals in the OEM code page unless names go as they are.
    std::string DeviceText(const std::string& text) const;

    CSerial& port;
    const bool ansiNames;
    const bool online;

    // Under the lock.
    int result = kDitronOk;
    uint8_t subCommand = 0;
    // What this device has read from the register itself, under the lock: the register last on the
    // line announced it to a device before, but the register may have been replaced since.
    bool parametersRead = false;
    bool numberRead = false;

    std::unique_ptr<CDitronBDispatcher> bDispatcher;
    std::unique_ptr<CDitronFDispatcher> fDispatcher;
    std::unique_ptr<CDitronGDispatcher> gDispatcher;
    std::unique_ptr<CDitronTDispatcher> tDispatcher;
    std::unique_ptr<CDitronUDispatcher> uDispatcher;
    std::unique_ptr<CDitronYDispatcher> yDispatcher;

    std::mutex lock;

    // The factory number, for log lines too (a failing write reports while `lock` is held).
    std::string FactoryNumber() { return Talk().Lock()->factoryNumber; }

    // Lock held: the line is free again (an answer came, or the wait is given up).
    void SetIdle();
    // A goods code at the start of `data` in the register's layout.
    static std::string ReadCode(std::string_view data, const DitronLayout& layout, size_t& used);

private:
    void OnByte(uint8_t b);
    void OnFrame();
    // A frame's body to the dispatcher of its letter.
    void Dispatch(const std::string& body);
    void Write(const std::string& bytes);
    bool WaitIdle(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit);

    std::condition_variable m_idleChanged;
    bool m_idle = true;
    bool m_timedOut = false;
    int m_timeouts = 0;
    std::string m_lastFrame;
    std::string m_rx;
    bool m_dle = false;
    bool m_inFrame = false;
    bool m_checkNext = false;
    std::string m_body;
    // The register's own messages that came before it first said who it is.
    bool m_answered = false;
    std::deque<std::string> m_early;
    CDitronTalk m_ownTalk;
};
