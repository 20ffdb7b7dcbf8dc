#pragma once
// A BST-003-F (or BST-004-F, MTT-201F) register on the master side of a pty.
//
// Frames both ways: 0x7E, sender, receiver, type, counter, sequence, length, data, a 16-bit check
// low byte first, with 0x7E and 0x7D stuffed. The register answers the server's commands (type 0)
// with type-1 frames: 18 its information (factory number, shift), 30 goods table writes, 28 a
// goods' sales counter, 29 the counter's reset. The test has it send requests of its own (type
// 0, a new counter each, or the same one for a repeat); the server's type-1 reply is kept.
//
// Strict: a frame with a wrong check or addresses, a command it does not know or of the wrong
// length and a reply nobody asked for are recorded as violations and get no answer. A reply to
// the last request that comes after the register gave up waiting for it is late, not a violation:
// the register drops it (and says the request again).
// Faults: silence, a wrong check byte, swapped addresses, a frame in pieces, its information
// answered short or not at all.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct Bst003Goods {
    uint32_t price = 0;
    std::string name;           // 40 characters
    int32_t sold = 0;           // thousandths since the last reset
};

// The register's counters of its requests; it goes on counting on another line.
struct Bst003Counters {
    uint8_t counter = 0, sequence = 0;
};
// Who the register is: its factory number (8 digits) and shift.
struct Bst003Identity {
    std::string digits8 = "12345678";
    uint16_t shift = 7;
};

class Bst003Sim {
public:
    using Counters = Bst003Counters;
    using Identity = Bst003Identity;
    // address: the register's (the row's netNumber); server: the server's (the row's compsw).
    // identity and counters: the register as it is from the first byte it reads. One put on a line
    // the server already writes to is made so (a device made again asks its number as it opens
    // the line); set later, the server's first bytes could find it another.
    Bst003Sim(PtyPair& pty, uint8_t address, uint8_t server, const Identity& identity = {}, Counters counters = {});
    ~Bst003Sim() = default;
    Bst003Sim(const Bst003Sim&) = delete;
    Bst003Sim& operator=(const Bst003Sim&) = delete;

    static uint16_t Check(const std::string& bytes);
    // A whole frame as the register sends it.
    std::string Frame(const std::string& data, uint8_t type, uint8_t counter, uint8_t sequence, bool swapped = false);

    void SetSilent(bool silent) { m_loop.SetSilent(silent); }
    void SetIdentity(const std::string& digits8, uint16_t shift);
    // How the register answers the information command: whole, one byte short, or not at all.
    enum class IdentityAnswer { Given, Short, Silent };
    void AnswerIdentity(IdentityAnswer how);
    void SetSold(uint16_t number, int32_t thousandths);
    std::map<uint16_t, Bst003Goods> Goods();
    void FailNext(uint8_t code, uint8_t result);

    // Sends a request; `repeat` sends it with the last counter again. Returns the server's reply
    // data, "" when none came within `limit` (scaled by RAVLEN_TEST_TIMEOUT_SCALE).
    // chunk: the frame goes in pieces of that many bytes.
    std::string Request(const std::string& data, bool repeat = false,
                        std::chrono::milliseconds limit = std::chrono::seconds(5), size_t chunk = 0);
    // Raw bytes from the register, in pieces of `chunk` bytes.
    void SendRaw(const std::string& bytes, size_t chunk = 0);
    // Replies that came after the register had given up their request.
    int LateReplies();
    Counters RequestCounters();
    void GoOnFrom(const Counters& c);
    int Identifications();
    std::vector<std::string> Commands();
    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

    // Request builders (data from the message code on).
    static std::string Goods129(int64_t quantity, uint64_t code, uint8_t op, bool cancel = false);
    static std::string FreeSale128(int64_t quantity, uint32_t price, uint8_t department, uint8_t op);
    static std::string Discount131(int64_t amount, uint8_t op);
    static std::string Payment135(uint8_t kind, int64_t amount, uint8_t op);
    static std::string Card136(int64_t amount, uint8_t op);
    static std::string Close144(uint8_t op, uint16_t ticket);
    static std::string Annul145(uint8_t op);
    static std::string Cash(uint8_t code, uint32_t amount, uint16_t doc, uint8_t op);

private:
    void OnByte(uint8_t b);
    void OnFrame(const std::string& f);
    void Answer(const std::string& data);

    const uint8_t m_address;
    const uint8_t m_server;
    std::mutex m_lock;
    std::string m_rx;
    bool m_escape = false;
    std::string m_factory;
    uint16_t m_shift;
    IdentityAnswer m_identityAnswer = IdentityAnswer::Given;
    std::map<uint16_t, Bst003Goods> m_goods;
    std::map<uint16_t, int32_t> m_sold;
    int m_failCode = -1;
    uint8_t m_failResult = 0;
    uint8_t m_counter, m_sequence;
    bool m_waiting = false;
    bool m_gaveUp = false;   // on the last request
    int m_lateReplies = 0;
    std::string m_reply;
    bool m_replied = false;
    int m_identifications = 0;
    std::vector<std::string> m_commands;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends first
};

}  // namespace sim
