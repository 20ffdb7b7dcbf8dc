#pragma once
// The AMS-100F register link (CAms100F) and its message dispatchers.
//
// The register listens for its address in MARK parity and for frames in SPACE parity. The
// server addresses it, the register answers with its address, the server sends one frame (the
// request waiting in the exchange slot, else a poll) and the register acknowledges it, alone or
// followed by a frame of its own. What a frame from the register means is left to the dispatcher
// of its message code; the dispatchers' data hooks do nothing here and are filled in by the
// server-side class CSAms100F.
//
// A poll opens an exchange that is the device's request in hand: the register's message in reply
// and every step of it, until the register has taken the last frame. The link's time-out ends it.
// A device that ends finishes that exchange first and polls no more. The sale the register reports
// after a goods answer needs the goods answered: they wait in the conversation (Ams100State), so
// the device made next on the line stores that sale, once it has read the register's identity
// (before its first poll) and found it the same.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/devkit/exchange_in_hand.h"
#include "server/devkit/exchange_slot.h"
#include "server/transport/serial.h"

class CAms100F;

// The register's message codes (the first byte of a frame's data).
enum Ams100Code : uint8_t {
    kAmsStatus = 0,
    kAmsReceiptClosed = 1,
    kAmsGoodsRequest = 2,
    kAmsSaleNoCode = 6,
    kAmsSale = 7,
    kAmsSalesNoData = 9,
    kAmsCancel = 19,
};

// The server's requests (first byte of a frame the server sends).
enum Ams100Request : uint8_t {
    kAmsReadMemory = 0x06,
    kAmsKeys = 0x09,
    kAmsResync = 0x0A,
    kAmsSell = 0x0B,
    kAmsPoll = 0x0E,
    kAmsEnd = 0x0F,
    kAmsGoods = 0x10,
    kAmsMode = 0x12,
    kAmsReceiptStep = 0x21,
};

// The register's conversation with the server (server/device/conversation.h), under the talk's
// lock: the goods the register was last answered (code and quantity as the goods dispatcher kept
// them) until the sale of them is reported or given up, and whether a sale of the receipt has been
// stored (the linked device told of its start) until the receipt closes.
struct Ams100State {
    // The register's identity, read from its memory by each device made on its line before it
    // polls: the rows of its sales carry the factory number.
    std::string factoryNumber;   // eight digits; empty until read, or none written
    std::string identity2;       // "20" and six digits; empty until read
    // The first of the two reads of the identity is done on this conversation. A device reads
    // both while it has not heard its register, on a fresh conversation of its own: one it is
    // given again (its register taken by another device, its line moved, forgotten) starts over.
    bool factoryRead = false;

    std::string code;       // "" for none
    double quantity = 1.0;
    bool found = false;     // the goods were answered: the register's sale of them is to be stored
    bool receiptOpen = false;

    // Goods not found leave their code (a sale of the code last asked carries it), but the
    // register sells nothing it was not answered: losing them loses nothing.
    bool InTheMiddle() const { return receiptOpen || (found && !code.empty()); }
    void ForgetGoods() {
        code.clear();
        quantity = 1.0;
        found = false;
    }
};
using CAms100Talk = CTalkOf<Ams100State>;

class IAms100Dispatcher {
public:
    explicit IAms100Dispatcher(CAms100F* owner) : owner(owner) {}
    virtual ~IAms100Dispatcher() = default;
    IAms100Dispatcher(const IAms100Dispatcher&) = delete;
    IAms100Dispatcher& operator=(const IAms100Dispatcher&) = delete;
    // One message as the link cut it out (no framing, no check byte); empty for a lone
    // acknowledgement.
    virtual void Dispatch(std::string_view message) = 0;
    // The next request to send; false when the dispatcher has nothing more.
    virtual bool GetReply(std::string& reply) = 0;

    bool expectAnswer = false;  // the register's next frame belongs here whatever its code
    bool expectAck = false;     // the next lone acknowledgement comes here as an empty message
    int step = 0;
    CAms100F* owner;
};

// Goods request (code 2).
class CAms100PluDispatcher : public IAms100Dispatcher {
public:
    using IAms100Dispatcher::IAms100Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& reply) override;
    // Fills name, price and department for the code; true when found.
    virtual bool FindPlu(int refund);

    std::string code;       // at most 12 characters, as the register sent it
    // The server asked the register to sell (0x0B) and filled name, price and department: the
    // next goods request is answered with them. Any other request, a cashier's scan during the
    // server's receipt included, is looked up; goods of a sale that failed are never sold later.
    bool serverSale = false;   // under the slot's lock
    int refund = 0;
    double quantity = 1.0;
    std::string name;       // at most 18 characters
    double price = 0;
    uint8_t department = 0;
};

// Status and identity (code 0).
class CAms100RequestDispatcher : public IAms100Dispatcher {
public:
    using IAms100Dispatcher::IAms100Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& reply) override;
};

// Sales (codes 1, 6, 7 and 9).
class CAms100HistoryDispatcher : public IAms100Dispatcher {
public:
    using IAms100Dispatcher::IAms100Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& reply) override;
    virtual void OnSale(unsigned number, uint8_t documentType, uint8_t department, int refund, int amount,
                        const std::string& code, double quantity);
    virtual void OnReceiptClosed(unsigned number, int byteD, int paymentFlag, uint8_t discountFlag,
                                 uint8_t operatorNo, int amountA, int amountB);

    uint16_t number = 0;
    uint8_t department = 0;
    int byteD = 0;
    int paymentFlag = 0;
    uint8_t discountFlag = 0;
    uint8_t operatorNo = 0;
    uint8_t documentTypeByte = 0;
    int amountA = 0;
    int amountB = 0;
    std::string code;
    double quantity = 1.0;
    uint8_t kind = 0;

private:
    void Start(std::string_view message);
    void Finish();
    bool m_complete = false;  // the message held every byte its kind needs
};

// Cancellation (code 19).
class CAms100CancelDispatcher : public IAms100Dispatcher {
public:
    using IAms100Dispatcher::IAms100Dispatcher;
    void Dispatch(std::string_view message) override;
    bool GetReply(std::string& reply) override;
    virtual void OnCancel(uint8_t documentType);
};

// The link of a register on a serial port. The port belongs to the final device class, which
// declares it as its last member (see CSAms100F): it stops before anything it calls into goes.
class CAms100F : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 240;
    static constexpr size_t kPendingSize = 200;
    static constexpr uint8_t kParityMark = 3;
    static constexpr uint8_t kParitySpace = 4;
    static constexpr uint8_t kModeNormal = 1;
    static constexpr uint8_t kModeServer = 2;   // the server drives a receipt

    // port: the owner's port, not yet constructed here (it is only bound); requests: the
    // owner's gate of the requests in hand; address: equipment.netNumber; variant:
    // equipment.version (memory map of the identities).
    CAms100F(CSerial& port, CWorkGate& requests, int address, int variant);
    // The port's event time-out for this register.
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Both send from the port thread (or with the slot held).
    bool SendFrame(std::string_view data);
    void SendAddress();
    // Clears the receipt on the register (keys 0x17 0x17).
    bool CancelReceipt();

    // Where the conversation with the register is kept (the device's, when the link belongs to
    // one; server/device/conversation.h): the link says there who the register is, and reads it
    // again before it polls while it has not.
    virtual CConversationOf<CAms100Talk>& TalkHold() { return m_ownTalk; }
    CTalkRef<CAms100Talk> Talk() { return TalkHold().Now(); }

    std::string FactoryNumber();
    std::string Identity2();
    void SetIdentity(const std::string& factoryNumber, const std::string& identity2);
    // Port thread: the register's identity as this device read it from its memory.
    void OnIdentity(const std::string& factoryNumber, const std::string& identity2);
    // Port thread, the slot held: the identity is to be read (the next step of it) before the
    // register is polled: it has not told it to this device, or told none a while ago.
    bool IdentityWanted();
    // Port thread, the slot held: the identity is being read (not yet heard, or read again).
    bool ReadingIdentity();
    // Memory addresses of this variant's identity texts.
    uint16_t FactoryNumberAddress() const;
    uint16_t Identity2Address() const;
    // Variants 1 and 3 count receipts one below what the history keeps.
    bool NumbersReceiptsFromZero() const;
    // Port thread, the slot held: the register said who it is, `who` its factory number and second
    // identity joined by '|' (RowNumber gives the form its history rows carry: the factory number,
    // or "#" and the second identity when the factory number is zeros); empty when both are zeros:
    // the register without a number).
    virtual void RegisterHeard(const std::string& /*who*/) {}
    static std::string RowNumber(const std::string& who);

    std::atomic<uint8_t> saleBusy{0};
    std::atomic<uint8_t> mode{kModeNormal};
    std::atomic<int> answered{0};
    const int variant;
    const int address;
    CSerial& port;
    std::unique_ptr<CAms100PluDispatcher> pluDispatcher;
    std::unique_ptr<CAms100RequestDispatcher> requestDispatcher;
    std::unique_ptr<CAms100HistoryDispatcher> historyDispatcher;
    std::unique_ptr<CAms100CancelDispatcher> cancelDispatcher;
    // The port's events go here first (a failed link ends the exchange in hand).
    devkit::CExchangeInHand exchange;

protected:
    // The port is open and working (CSerial::Usable: one whose thread failed is closed by the
    // holder of the device).
    bool LinkUsable();
    // One request of a command: waits for the slot, sends, waits for the exchange to end.
    bool Exchange(std::string request, const std::function<void()>& prepare = {});
    bool WaitIdle();
    // A sale the register did not report leaves nothing behind: no goods for a later goods
    // request, no code for a later sale report.
    void ForgetSale();

    devkit::CExchangeSlot slot{kPendingSize};

private:
    using Lock = devkit::CExchangeSlot::Lock;
    void SwitchParity(uint8_t parity);
    void HandleFrame(const Lock& lock);
    void Reply(const Lock& lock, IAms100Dispatcher* dispatcher);
    IAms100Dispatcher* Choose(uint8_t code) const;
    void AfterChunk(const Lock& lock);

    CConversationOf<CAms100Talk> m_ownTalk;
    static constexpr int kPollsBetweenReads = 10;
    bool m_nameless = false;       // the identity read last named no register
    bool m_readingAgain = false;   // such a register's identity is being read again
    int m_pollsSinceRead = 0;
    IAms100Dispatcher* m_current = nullptr;
    uint8_t m_lastCheck = 0;
    std::string m_rx;
};
