#pragma once
// A Ditron register (EU200CS, or the 258 whose command answers carry one more leading byte) on
// the master side of a pty.
//
// Woken by the server's 1F it sends its 8-byte BEL frame (once: later 1F bytes are ignored) and
// waits to be identified anew (parameters, then factory number); then it answers the server's frames
// (each acknowledged): 'U' commands (1 parameters, 2 add goods, 6 replace goods, 15 clear goods,
// 10 next journal record) and 'T' (factory number). It sends its own messages one at a time:
// goods requests ('F', answered with a frame), 'B' (answered "B") and journal records ('Y').
//
// It numbers its frames one after another from its start (its BEL frame gives the number before
// its first); the server's frames carry the number of its last frame (before that, the one after
// its BEL's), or of the one before when the two crossed on the line. Taken off its line and put
// back (on the same line or another), it goes on as a register whose cable was pulled does: it
// does not announce itself again and goes on with its own numbering, its journal records waiting
// meanwhile; until it speaks on the line again, the server cannot know its numbering.
//
// Strict: a wrong check, a frame with a DLE not doubled, an unknown command, answers out of turn
// and a server frame out of the register's numbering are recorded. Faults: silence, a NAK for the
// next server frame, a wrong check on the next own frame.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/own_messages.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct DitronGoods {
    std::string name;
    uint8_t tax = 0;
    uint64_t price = 0;
};

class DitronSim {
public:
    static constexpr size_t kCodeWidth = 6, kNameWidth = 20, kSumWidth = 5, kQuantityWidth = 4, kPriceWidth = 5;

    DitronSim(PtyPair& pty, bool model258, const std::string& factory);
    ~DitronSim();
    DitronSim(const DitronSim&) = delete;
    DitronSim& operator=(const DitronSim&) = delete;

    static std::string Bcd(uint64_t value, size_t bytes);

    // The code and amount widths its parameters give (bytes; the defaults above otherwise), before
    // the server reads them.
    void SetWidths(size_t code, size_t sum);
    // The factory number it answers 'T' with from now; empty: the answer carries none.
    void SetFactory(const std::string& factory);
    // The 'T' questions it has answered since its factory number was set last (or it was put back
    // on a line).
    size_t NumberAnswers();

    // True once the server has read the parameters and the factory number (since the register
    // announced itself, when it did).
    bool WaitIdentified(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The register has sent its BEL frame (woken by the server's 1F).
    bool Announced();
    // A message of the register (letter and data); done when answered (F, B) or acknowledged.
    void Queue(char letter, const std::string& data);
    bool WaitDone(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitDone(nth, limit);
    }
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }

    std::map<std::string, DitronGoods> Goods();
    void AddGoods(const std::string& code, const DitronGoods& goods);
    void SetJournal(std::vector<std::string> records);
    size_t JournalLeft();
    // Server frames received as they came (bodies), and how many were repeats after a NAK.
    size_t Repeats();
    size_t Acks();
    // 'U' commands received (the server's own parameter requests included).
    size_t Commands();

    // The register is taken off its line (it hears and sends nothing; a message it was sending is
    // sent again once it is back), then put back on `pty`, as it was.
    void TakeOff();
    void PutOn(PtyPair& pty);

    void SetSilent(bool silent);
    void NakNext();
    void CorruptNext() { m_faults.Corrupt(); }

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void OnByte(uint8_t b);
    void OnServerFrame(const std::string& body, const std::string& raw);
    void Send(std::string bytes);
    void SendMessage(char letter, const std::string& data);
    void CheckNumbering(const std::string& body);
    void SendNext();
    void Answer(const std::string& data);
    void Violation(const std::string& what) { m_violations->Report("ditron: " + what); }

    const bool m_258;
    std::string m_factory;
    std::mutex m_lock;
    bool m_linked = false, m_parameters = false, m_identified = false;
    uint8_t m_sequence = 0x20;
    // The numbering the server's frames keep to: that of the register's last frame the server
    // acknowledged, or of one it has not acknowledged yet (the server may have read it); checked
    // once the register has spoken on the line (before: any, as after it was put back, until the
    // server acknowledges its first frame there).
    bool m_numbered = false;
    std::optional<uint8_t> m_acked;
    // The numbers of the frames sent that no acknowledgement has come for yet, in their order: the
    // server acknowledges each frame it reads, in turn, so an acknowledgement is the oldest's.
    std::deque<uint8_t> m_unacked;
    uint8_t m_inFlightNumber = 0;   // of the message in flight
    size_t m_codeWidth = kCodeWidth, m_sumWidth = kSumWidth;
    std::string m_rx;
    bool m_dle = false, m_inFrame = false, m_checkNext = false;
    std::string m_body;
    std::deque<std::pair<char, std::string>> m_queue;
    char m_inFlight = 0;
    std::pair<char, std::string> m_inFlightMessage;
    OwnMessages m_own{m_lock};
    size_t m_doneCount = 0;
    std::map<std::string, DitronGoods> m_goods;
    std::deque<std::string> m_journal;
    std::string m_lastRaw;
    size_t m_repeats = 0, m_acks = 0, m_commands = 0, m_numberAnswers = 0;
    bool m_nak = false, m_expectRepeat = false;
    NextFaults m_faults{m_lock};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    bool m_silent = false;
    std::unique_ptr<DeviceLoop> m_loop;   // none while off its line; last: its thread ends before the state goes
};

}  // namespace sim
