#pragma once
// The BST-001F register link (CBst001F) and its two dispatchers.
//
// The register speaks in text lines: LF, the text, CR and a 16-bit check (high byte first) over
// the text and the CR. The server polls it after each silence (DC1 DC1, the network number in two
// digits, DC3 DC3); the register answers with a line "number;request;kind;fields..." or nothing.
// Each line is acknowledged (ACK, or ENQ for a wrong check) and then answered through the
// dispatcher of its kind, with a text line or DC3 DC3 for none. Answers to goods requests (and
// to goods information) wait for the register's ACK, which the dispatcher is told of; five polls
// without any byte drop that wait.
//
// The dispatchers' hooks do nothing here; the server-side class fills them in. They run on the
// port thread.
//
// A poll opens an exchange that is the device's request in hand: the line the register answers
// with, until its answer is out (or silence). A device that ends finishes that exchange first and
// polls no more; a line that still comes unasked is refused with ENQ. The ACK of an answer is not
// waited for there: where the link is with the register is kept in the conversation (Talk()), which
// the server-side device hands to the device made next, so that one takes the ACK.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/devkit/exchange_in_hand.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"

class CBst001F;

// Name of the silence before a poll in the time-out table.
constexpr char kBst001EventTimeout[] = "bst001f.event";

enum Bst001Byte : uint8_t {
    kBstLf = 0x0A,
    kBstCr = 0x0D,
    kBstAck = 0x06,
    kBstEnq = 0x05,
    kBstDc1 = 0x11,
    kBstDc3 = 0x13,
};

class IBst001FDispatcher {
public:
    virtual ~IBst001FDispatcher() = default;
    // text: the line from its kind character on. Returns the answer text, empty for none.
    virtual std::string Dispatch(std::string_view text, int key) = 0;
    // The register acknowledged the answer.
    virtual void OnAck() {}
};

// Goods requests ('1', '7') and the cancel of the last one ('B', 'F').
class CBst001PluDispatcher : public IBst001FDispatcher {
public:
    std::string Dispatch(std::string_view text, int key) override;
    // Fills answer from code, price and quantity.
    virtual void BuildAnswer() { answer.clear(); }

    std::string code;       // at most 13 characters
    double price = 0;
    double quantity = 0;
    std::string answer;
};

// Sales, discounts, receipt closes and goods information ('0', '2', '3', '4').
class CBst001HistoryDispatcher : public IBst001FDispatcher {
public:
    std::string Dispatch(std::string_view, int) override { return {}; }
};

// The goods of the last goods request: their sale row is written at the register's ACK, and a
// cancel ('B', 'F') answers them again the other way.
struct Bst001Goods {
    PluRecord plu;
    bool found = false;
    double quantity = 0;
    std::string answer;
};

// Where the link is with the register on the line between its bytes. It belongs to the line: it
// goes with the device from one register's conversation to another's.
struct Bst001Link {
    std::string prefix;        // "00" and at most 6 characters of the first field of the last line
    uint8_t current = 0;       // kind of the last line's dispatcher; 0 for none
    bool awaitingAck = false;  // its answer waits for the register's ACK
    int pollCount = 0;         // polls sent while it waits
};

// The register's conversation with the server (server/device/conversation.h), kept under the id
// every line of the register carries, under the talk's lock. Only the port thread changes it.
struct Bst001State {
    Bst001Link link;
    std::string who;           // the register's id, from its lines
    std::string lineRegister;  // whose link a fresh conversation took (CLineLink)

    // The key (request number and kind) of the register's last sales line: one it says again
    // because it missed our acknowledgement is not stored twice. Kept to spot repeats only.
    int lastKey = -1;
    Bst001Goods goods;         // until the receipt ends
    bool receiptOpen = false;  // its first row is written (the linked device was told)

    // A receipt with rows, or goods answered whose row the register's ACK is still to write.
    bool InTheMiddle() const;
};
using CBst001Talk = CTalkOf<Bst001State>;

class CBst001F : public ISerialEvents {
public:
    static constexpr size_t kMaxLine = 200;
    static constexpr size_t kMaxText = 190;
    static constexpr int kAckPolls = 4;

    // port: the owner's port, only bound here (it is constructed after this part); requests:
    // the owner's gate of the requests in hand. The port's events go to `exchange`.
    CBst001F(CSerial& port, CWorkGate& requests, uint8_t netNumber);
    ~CBst001F() override = default;

    static uint32_t EventTimeoutMs();
    // The check of a line: 16 bits over the bytes and two zero bytes, polynomial 0x8001.
    static uint16_t Check(std::string_view bytes);
    // Server text (code page 1251) in the register's character set.
    static std::string ToRegister(std::string_view text);

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    bool SendText(std::string_view text);
    virtual IBst001FDispatcher* SelectDispatcher(uint8_t kind);
    // The dispatcher of a kind; none for a kind without one.
    IBst001FDispatcher* DispatcherOf(uint8_t kind) const;

    // "00" and at most 6 characters of the first field of the last line.
    std::string Prefix();
    // The number rows carry for a register of line id `id`: "00" and at most 6 of its characters.
    static std::string RowNumber(std::string_view id);
    int MessageKey() const { return m_messageKey; }

    const uint8_t netNumber;
    std::unique_ptr<CBst001PluDispatcher> pluDispatcher = std::make_unique<CBst001PluDispatcher>();
    std::unique_ptr<CBst001HistoryDispatcher> historyDispatcher = std::make_unique<CBst001HistoryDispatcher>();
    // The port's events go here first (a failed link ends the exchange in hand).
    devkit::CExchangeInHand exchange;

    // The register's conversation: the device's, when the link belongs to one.
    virtual CTalkRef<CBst001Talk> Talk() { return CTalkRef<CBst001Talk>(m_ownTalk); }
    // A line of the register whose id (its first field) is `id` came, before it is handled.
    virtual void LineFrom(std::string_view) {}
    // An ACK came, before it is handled.
    virtual void AckCame() {}

protected:
    CSerial& m_port;

private:
    void Write(std::string_view bytes);
    // False when the line lacks its separators: the rest of the chunk goes.
    bool HandleLine();

    // Sets the last line's dispatcher (none: 0).
    void SetCurrent(uint8_t kind);

    CBst001Talk m_ownTalk;
    // Port thread only.
    int m_messageKey = 0;
    std::string m_rx;
    bool m_crSeen = false;
};
