#pragma once
// The Mercury VM8101 link (CMercury112), used unchanged by the VM8105.
//
// The server polls (command 1) after every 100 ms of silence; the register answers with one
// request: a goods look-up by code ('d'), a goods name ('e'), a request answered with zeros
// ('h'), a sale record ('f') or a receipt close ('g'). The answer goes back at once. A request
// the server does not answer is repeated by the register at the next poll, so a hook that fails
// simply stays silent.
//
// Frame, both ways: [length][command][register number, 4 bytes big-endian][0 from the server]
// [payload][check], the length counting the whole frame and the check the negated 8-bit sum of
// every byte before it. Frames that carry another register number are dropped.
//
// Everything runs on the port thread: the dispatchers' hooks are called and their answers written
// from the receive path.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/transport/serial.h"

class CMercury112;

enum Mercury112Command : uint8_t {
    kMercPoll = 1,
    kMercGoodsAnswer = 2,
    kMercNameAnswer = 3,
    kMercZeroAnswer = 4,
    kMercAck = 0xA5,
    kMercGoods = 'd',
    kMercName = 'e',
    kMercSale = 'f',
    kMercClose = 'g',
    kMercZeros = 'h',
};

constexpr size_t kMercHeader = 7;       // length, command, number, zero
constexpr size_t kMercOverhead = 8;     // header and check
constexpr size_t kMercMaxFrame = 190;
constexpr size_t kMercCodeWidth = 13;
constexpr size_t kMercNameWidth = 24;

// The frame of one message (command and payload) for register `number`.
std::string Mercury112Frame(uint32_t number, std::string_view message);
// Names in the register's capitals: both cases of Cyrillic become 0x80 to 0x9F.
std::string Mercury112Name(std::string_view text);

class IMercury112Dispatcher {
public:
    explicit IMercury112Dispatcher(CMercury112* owner) : owner(owner) {}
    virtual ~IMercury112Dispatcher() = default;
    IMercury112Dispatcher(const IMercury112Dispatcher&) = delete;
    IMercury112Dispatcher& operator=(const IMercury112Dispatcher&) = delete;
    // The whole frame; true when the answer is to be sent.
    virtual bool Dispatch(std::string_view frame) = 0;
    virtual void Send() = 0;

    CMercury112* owner;
    uint8_t letter = 0;
};

// 'd', 'e' and 'h'.
class CMercury112PluDispatcher : public IMercury112Dispatcher {
public:
    using IMercury112Dispatcher::IMercury112Dispatcher;
    bool Dispatch(std::string_view frame) override;
    void Send() override;
    // Clears the answer (goods not found).
    void Clear();

    std::string code;          // at most 13 characters
    uint32_t price = 0;
    uint8_t goodsByte = 0;     // the department
    std::string name;          // at most 24 characters
};

// 'f' and 'g'.
class CMercury112HistoryDispatcher : public IMercury112Dispatcher {
public:
    using IMercury112Dispatcher::IMercury112Dispatcher;
    bool Dispatch(std::string_view frame) override;
    void Send() override;
};

// The link of a register on a serial port. The port belongs to the final device class, which
// declares it as its last member.
class CMercury112 : public ISerialEvents {
public:
    CMercury112(CSerial& port, uint32_t number);
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;
    // Frames and writes one message, then lets the register settle.
    void SendFrame(std::string_view message);
    // A whole frame of the register came, before it is handled.
    virtual void FrameCame() {}

    const uint32_t number;
    CSerial& port;
    std::unique_ptr<CMercury112PluDispatcher> pluDispatcher;
    std::unique_ptr<CMercury112HistoryDispatcher> historyDispatcher;

private:
    void HandleFrame();

    std::string m_rx;
};
