#pragma once
// The Favorit register on the master side of a pty.
//
// It grants the line when the server asks (DLE ENQ -> DLE ACK), takes the server's frame (DLE
// ACK, or DLE NAK for a wrong check) and waits for its DLE EOT. What it has to say itself (the
// messages the test queues and its own answers to the server's commands) it sends when the
// server has ended a turn: DLE ENQ, the frame after the grant, DLE EOT after the confirmation.
//
// It plays the register's state: its identity (asked for with command 5, at any time: a frame of
// such questions is no answer to the message the register waits on), the fiscal document
// the server builds (lines, payments, texts, reports, cash documents) and the journal records it
// reports for them: a sale line asks for its goods ('B') and reports the sale ('A' type 8 or 10)
// once they come, a payment reports 'A' type 12, a cash document ']', the end of a document the
// receipt close ('A' type 40), a report the 'P' record once it is printed.
//
// Strict: a frame with a wrong check, a record of a wrong size, a command it does not know or
// without the extended bit it expects, and a control pair out of turn are recorded as
// violations. Faults: silence, a wrong check or pieces on its next frame, a late grant, an identity
// answered blank or not at all, or held back until the test lets it go.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/own_messages.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

// DLE STX, the records with DLE doubled, DLE ETX, XOR of the records.
std::string FavoritWireFrame(const std::string& records);
// A record of 9, 17 or 33 bytes: size byte, letter, data padded with zeros.
std::string FavoritRecord(size_t size, uint8_t letter, const std::string& data = "");

struct FavoritLine {
    uint8_t kind = 0;          // 8 sale, 10 return
    double quantity = 0;
    std::string name;          // as the goods record carried it (OEM, blanks kept)
    int64_t price = 0;         // the goods record's price
};

struct FavoritDocument {
    std::vector<FavoritLine> lines;
    std::vector<std::pair<uint8_t, int64_t>> payments;   // kind, amount
    std::vector<std::pair<uint8_t, int64_t>> discounts;  // kind, amount
    std::vector<std::string> text;                       // printed lines of 16
    int textCommands = 0;                                // frames that carried text
    int cuts = 0;
    std::vector<std::pair<uint8_t, uint8_t>> reports;    // kind, variant
    std::vector<std::pair<uint8_t, int64_t>> cash;       // kind, amount
};

class FavoritSim {
public:
    FavoritSim(PtyPair& pty, bool extended);
    // A register that says `text14` (and `second6`) from its first byte on: on a line a device
    // already asks into, the question waiting there is answered with it, never with another.
    FavoritSim(PtyPair& pty, bool extended, std::string text14, std::string second6 = "240101");
    // The same, its answers to the identity questions held from its first byte (HoldIdentity): a
    // device that already asks into its line does not hear who it is until the test lets it.
    struct IdentityHeld {};
    FavoritSim(PtyPair& pty, bool extended, std::string text14, IdentityHeld);
    ~FavoritSim();
    FavoritSim(const FavoritSim&) = delete;
    FavoritSim& operator=(const FavoritSim&) = delete;

    // ---- state
    void SetIdentity(const std::string& text14, const std::string& second6);
    void SetReceipt(uint16_t number, const std::string& yymmddhhmm);
    // Documents ended by command 15, then the open one (if any).
    std::vector<FavoritDocument> Documents();
    bool DocumentOpen();
    // Payment answers (0x31, 0x32, 0x00 records) the server sent, in order.
    std::vector<std::string> PaymentAnswers();
    // The codes of the server's other records (without the extended bit), in order; the identity
    // questions (5) left out.
    std::vector<uint8_t> Commands();
    // The server's questions for the identity (command 5, either part) so far.
    int IdentityQuestions();

    // ---- messages: records sent as one frame at the next turn
    void Queue(const std::string& records);
    // Nothing queued or in flight, the line idle.
    bool Idle();
    // A grant or an answer still waits to go (late, or in pieces).
    bool Sending();
    // The frame the server sent after the nth queued message (its records); "" when none yet.
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }
    bool WaitReply(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitReply(nth, limit);
    }
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    size_t Queued();   // messages the test queued so far
    int NaksSent();
    int NaksReceived();

    static std::string GoodsRequest(uint32_t code, bool extended);
    static std::string GoodsRequestBcd(const std::string& digits, bool extended);
    // The quantity record that may follow a goods request; thousandths when `fraction`.
    static std::string QuantityRecord(double quantity, bool fraction, bool negative = false);
    // 'A' record: type, code (bytes 7-8), quantity in thousandths (9-12), amount (13-18).
    static std::string Journal(uint8_t type, uint16_t code, uint32_t thousandths, int64_t amount, bool extended,
                               uint8_t operatorNo = 1);
    // 'A' type 12/14 with a payment kind at byte 7.
    static std::string Payment(uint8_t type, uint8_t kind, int64_t amount, bool extended);
    // 'A' type 40, 'P' reports and ']' cash documents with date and number.
    static std::string Close(uint16_t number, const std::string& yymmddhhmm, bool extended);
    static std::string Report(uint8_t letter, uint8_t b5, uint8_t b6, uint16_t number, const std::string& yymmddhhmm,
                              int64_t amount, bool extended);
    static std::string Error(uint8_t letter, uint8_t code);
    static std::string Cancel(uint64_t number, bool extended);

    // ---- faults
    // How the register answers a report command: it prints it and says so with a 'P' record,
    // refuses it with 'O' 255 (it is in cash-register mode), or goes silent once it took it. The
    // answer comes `after` the command; a command the server sends before it is a violation.
    enum class ReportAnswer { Printed, Refused, Silent };
    void AnswerReports(ReportAnswer how, std::chrono::milliseconds after = {});
    void SetSilent(bool silent);
    // How many bytes came while it was silent.
    size_t UnheardBytes() const { return m_loop.Unheard(); }
    // How the register answers the question for its factory number: with it, with blanks, or not
    // at all (the second part is answered as always).
    enum class IdentityAnswer { Given, Blank, Silent };
    void AnswerIdentity(IdentityAnswer how);
    // While held, the register keeps its answers to the identity questions (each part once) and
    // gives them when the hold ends.
    void HoldIdentity(bool hold);
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextGrant(std::chrono::milliseconds delay);
    // The goods request of a line the server enters itself (its second step) waits until the hold
    // ends; LineGoodsHeld tells that one waits.
    void HoldLineGoods(bool hold);
    bool LineGoodsHeld();

    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    enum class State { Idle, Granted, ServerFrameTaken, Asking, FrameSent };
    void OnByte(uint8_t b);
    void OnControl(uint8_t b);
    void OnServerFrame(const std::string& records);
    void HandleRecord(const std::string& rec);
    void SendOwn();
    void Emit(const std::string& bytes);
    void Violation(const std::string& what);
    uint8_t Letter(uint8_t letter) const { return m_extended ? uint8_t(letter | 0x80) : letter; }
    void QueueInternal(const std::string& records);
    void AnswerIdentityPart(bool second);
    FavoritSim(PtyPair& pty, bool extended, std::string text14, std::string second6, bool identityHeld);

    const bool m_extended;
    std::mutex m_lock;
    State m_state = State::Idle;
    // Receiving.
    std::string m_rx;
    bool m_dle = false, m_inFrame = false, m_etx = false;
    // Sending.
    std::deque<std::pair<std::string, int>> m_queue;   // records, test index or -1
    std::pair<std::string, int> m_inFlight{"", -1};
    int m_awaitReply = -1;                             // the test message whose reply is next
    OwnMessages m_own{m_lock};
    size_t m_queuedCount = 0;
    // Register.
    std::string m_identity, m_second;
    uint16_t m_number = 1;
    std::string m_date = "2501151030";
    std::vector<FavoritDocument> m_done;
    FavoritDocument m_doc;
    bool m_docOpen = false;
    bool m_lineWaitsGoods = false;
    FavoritLine m_line;
    std::vector<std::string> m_paymentAnswers;
    std::vector<uint8_t> m_commands;
    int m_identityQuestions = 0;
    IdentityAnswer m_identityAnswer = IdentityAnswer::Given;
    bool m_holdIdentity = false;
    bool m_factoryAsked = false, m_secondAsked = false;   // while held
    // A report being printed: its answer goes at the first turn after the time.
    bool m_printing = false;
    std::chrono::steady_clock::time_point m_printedAt;
    std::pair<uint8_t, uint8_t> m_printingReport;
    // Faults.
    ReportAnswer m_reportAnswer = ReportAnswer::Printed;
    std::chrono::milliseconds m_reportDelay{0};
    NextFaults m_faults{m_lock};
    std::chrono::milliseconds m_grantDelay{0};
    bool m_grantPending = false;
    bool m_pollCrossed = false;   // the server asked for the line after our frame went
    bool m_holdLineGoods = false;
    bool m_lineGoodsHeld = false;
    int m_naksSent = 0, m_naksReceived = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim
