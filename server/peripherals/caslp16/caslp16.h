#pragma once
// The CAS LP-1.6 scale link (CCaslp16): one command at a time, the same over a serial port and
// over TCP. The server sends the scale's address byte and waits for "ready" (0x80) or "refused"
// (0xEE); then the command block, which the scale accepts (0xAA, followed directly by the
// reply's bytes for commands that have one) or refuses (0xEE). Echoes of the address byte are
// skipped; 0xDD drops the rest of its chunk. The receiver takes bytes only while a command runs
// (see devkit::CAnswerGate).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/devkit/answer_gate.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/dual_link.h"

enum LpResult : int {
    kLpOk = 0,
    kLpRefused = 1,
    kLpBusy = 2,
    kLpOutOfRange = 3,
    kLpClosed = 253,
    kLpSendFailed = 254,
    kLpNoAnswer = 255,
};

enum LpCommand : uint8_t {
    kLpCounters = 0x81,
    kLpGoods = 0x82,
    kLpMessage = 0x84,
    kLpInfo = 0x89,
    kLpWriteSettings = 0x8A,
    kLpClearCounters = 0x92,
    kLpWriteShop = 0x94,
    kLpReadSettings = 0x95,
    kLpReadShop = 0x98,
};

enum LpByte : uint8_t {
    kLpReady = 0x80,
    kLpDenied = 0xEE,
    kLpAccepted = 0xAA,
    kLpDrop = 0xDD,
};

constexpr size_t kLpNameWidth = 28;
constexpr size_t kLpMessageLines = 8;
constexpr size_t kLpMessageWidth = 50;
constexpr uint32_t kLpMaxGoodsNumber = 4000;
constexpr uint32_t kLpMaxCode = 999999;
constexpr uint32_t kLpMaxMessage = 1000;
constexpr uint32_t kLpMaxShelfLife = 99999999;
constexpr size_t kLpGoodsSize = 84;
constexpr size_t kLpMessageSize = 403;
constexpr size_t kLpCounterSize = 100;
constexpr size_t kLpSettingsSize = 9;
constexpr size_t kLpShopSize = 56;

struct LpPlu {
    uint32_t number = 0;
    uint32_t code = 0;
    std::string name1, name2;  // 1251 text; converted on the way
    uint32_t price = 0;
    uint32_t shelfLife = 0;    // days below 1000, else a date YYYYMMDD
    uint32_t message = 0;
};

// The goods code as six digit values, units first.
std::string LpDigits(uint32_t code);
uint32_t LpDigitsValue(std::string_view digits);
// The shelf-life field: 0x00, hundreds digit, packed tens and units; or day, month, year as
// packed BCD for a date.
std::string LpShelfLife(uint32_t value);
std::string LpGoodsBlock(const LpPlu& plu);
std::string LpMessageBlock(uint32_t message, const std::array<std::string, kLpMessageLines>& lines);

// The receiver's phases: address, acknowledgement, reply bytes.
class CLpReceiver {
public:
    enum class Phase { Address, Ack, Data, Done };
    void Start(uint8_t address, size_t expected);
    // Takes one chunk; true when the phase changed.
    bool Feed(const char* data, size_t length);
    Phase phase = Phase::Done;
    int result = kLpOk;
    std::string reply;

private:
    uint8_t m_address = 0;
    size_t m_expected = 0;
};

class CCaslp16 : public devkit::CDualLink {
public:
    // port: the device's own serial port (see devkit::CDualLink).
    CCaslp16(uint8_t address, bool tcp, CSerial& port);
    // The port's event time-out.
    static uint32_t EventTimeoutMs();
    ~CCaslp16() override;

    // One command; `reply` gets exactly replyLength bytes on 0 (replyLength 0: no reply).
    int Execute(std::string_view block, std::string* reply, size_t replyLength);
    // The scale answered the last command (any thread).
    bool Answered() const { return m_answers.Answered(); }

    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;

    int WritePlu(const LpPlu& plu);
    int WriteMessage(uint32_t message, const std::array<std::string, kLpMessageLines>& lines);

    const uint8_t address;

private:
    int Run(std::string_view block, std::string* reply, size_t replyLength);
    int Finish(devkit::CAnswerGate::Lock& lock, int code, bool timedOut = false);
    int WaitPhase(devkit::CAnswerGate::Lock& lock, CLpReceiver::Phase past, std::chrono::milliseconds limit);

protected:
    devkit::CAnswerGate m_gate{"caslp16.settle", std::chrono::milliseconds(1000)};

private:
    CLpReceiver m_receiver;  // under the gate's lock
    devkit::CAnswerRecord m_answers;
};
