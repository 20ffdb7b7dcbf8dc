#pragma once
// The Novitus LAN E link (CNovitus2), over a serial line or TCP.
//
// Frames both ways are ESC "P", a text, a check of two hex digits (0xFF XORed with every
// character of the text) and ESC "\". Answers are a two-character code and fields separated by
// "/" or CR. Outside frames the register sends ENQ when it wants attention and CAN when it drops
// the link.
//
// Two threads of the device drive the register: the request thread keeps the link up (handshake:
// version and factory number), polls the status when the register signals and answers its goods
// and client questions; the journal thread reads the journal records the server has not yet
// taken. One lock makes their commands (and GET_INFO's) exclusive; the receiver hands answers
// over through the answer area. A question and a journal pass each end whole when the device ends;
// each takes the device's pass without waiting: a question that comes while the device ends is
// not answered (the register asks the device made next again), a journal pass waits for that one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/work_gate.h"
#include "server/device/conversation.h"
#include "server/devkit/dual_link.h"
#include "server/sql/sql_records.h"
#include "server/sql/sys_time.h"

constexpr uint8_t kNovEsc = 0x1B, kNovEnq = 0x05, kNovCan = 0x18;

enum NovitusResult : int { kNovOk = 0, kNovUnavailable = 1, kNovParse = 2, kNovWrongAnswer = 253,
                           kNovWriteFailed = 254, kNovNoAnswer = 255 };

// The check of a frame's text.
std::string NovitusCheck(std::string_view text);
// A factory number, goods or client code the register sent: decimal digits that fit 63 bits, read
// strictly; none when they do not (never taken for 0, which is a number of its own).
std::optional<uint64_t> NovitusNumber(std::string_view text);
std::string NovitusFrame(std::string_view text);

// An answer: its code and fields.
struct NovitusAnswer {
    std::string code;
    std::vector<std::string> fields;
    std::string Field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};
NovitusAnswer NovitusSplit(std::string_view text);

// One journal record: its kind and fields (fields[0] is field 1, the letter cut off).
struct NovitusRecord {
    int kind = 0;
    std::vector<std::string> fields;
    std::string Field(size_t n) const { return n >= 1 && n <= fields.size() ? fields[n - 1] : std::string(); }
};
enum NovitusKind : int { kNovReceipt = 1, kNovSale = 2, kNovClient = 3, kNovCash = 4, kNovA = 5, kNovOther = 6 };

// What a goods question is answered with.
struct NovitusGoods {
    uint32_t price = 0;
    std::string name;
    char vat = 'G';
    int department = 0;
    int fraction = 0;
    int discountKind = 0;
    unsigned discountValue = 0;
    double stock = 0;
};

// What the register is in the middle of between its messages (server/device/conversation.h): the
// client its client question chose (until the status says its receipt ended), the status flag
// 0x4000 carried from poll to poll, the journal position reached and the client of the receipt
// read from the journal.
struct NovitusState {
    ClientRecord client;
    bool clientChosen = false;
    bool flag4000 = false;
    long position = 0;           // 0: not known yet (the newest history row tells)
    uint64_t receiptClient = 0;

    // The position only spots what is read already; the 0x4000 flag owes the register its short
    // command before the next status step.
    bool InTheMiddle() const { return clientChosen || receiptClient != 0 || flag4000; }
};
using CNovitusTalk = CTalkOf<NovitusState>;

class CNovitus2 : public devkit::CDualLink {
public:
    // requests: the owner's gate of the requests in hand, held by each thread for each piece of
    // work (a question answered, a journal pass) so that the owner can end them whole.
    CNovitus2(CSerial& port, CWorkGate& requests, bool tcp);
    ~CNovitus2() override;

    void OnReceive(const char* data, size_t length) override;

    int SendCommand(const std::string& command, const std::string& parameters, NovitusAnswer* answer, bool wait);
    int Handshake();
    // The factory number, asked at every handshake and while it is none; 0 when the register does
    // not tell it.
    uint64_t ReadFactoryNumber();
    // The register's line leads to another device file: the register there may be another. Its
    // version and factory number are read again at the next handshake.
    void ForgetRegister();
    void PollStatus();
    void AnswerClient();
    void AnswerGoods(double quantity, const std::string& code);
    void SendShortCommand() { SendCommand("?d", "", nullptr, false); }

    long ReadLastJournalNumber();
    int ReadJournalRecord(long number, NovitusRecord& record);
    int ReadNextJournalRecord(NovitusRecord& record);
    static bool ParseJournalRecord(const NovitusAnswer& answer, NovitusRecord& record);

    // Hooks of the device class.
    virtual long GetJournalPosition() { return -1; }
    virtual void SetJournalPosition(long) {}
    virtual int FindPlu(uint64_t, double, NovitusGoods&) { return 1; }
    virtual int FindClient(uint64_t, std::string&, double&) { return 0; }
    // The register told its factory number (0: it answered the question without one, or not at
    // all at the handshake). Called outside the link's locks.
    virtual void OnFactoryNumber(uint64_t) {}
    // The register's answer carried a factory number that does not read (`given`): it is no
    // identity (OnFactoryNumber(0) follows).
    virtual void OnFactoryNumberRefused(const std::string& /*given*/) {}
    // A well-formed frame of the register came (its reading thread, no lock of the link held).
    virtual void Spoke() {}
    virtual void ClearClient() {}
    // A journal record stored; false when the database did not take it: the pass ends there, and
    // the next one reads its receipt again from its first line (the position is taken anew from
    // the history rows, what the receipt left open removed), so no record is passed over.
    virtual bool OnSaleLine(const NovitusRecord&) { return true; }
    virtual bool OnReceipt(const NovitusRecord&) { return true; }
    virtual void OnClient(uint64_t) {}
    virtual bool OnCashInOut(const NovitusRecord&) { return true; }

    // The register's conversation: the owning device's (it overrides this), else the link's own.
    virtual CTalkRef<CNovitusTalk> Talk() const { return CTalkRef<CNovitusTalk>(m_ownTalk); }

    bool Connected() const { return m_connected; }
    int Version() const { return m_version; }
    uint64_t FactoryNumber() const { return m_factory; }

protected:
    // Starts both threads; the device class calls it once it is whole and holds its conversation.
    void StartThreads();
    // Ends both threads; the device class calls it first in its destructor.
    void StopThreads();

private:
    void RequestThread();
    void JournalThread();
    void ReadJournal();
    bool Pause(std::chrono::milliseconds limit);
    // Once the owner has ended: nothing more goes to the register; waits for the stop.
    void Idle();
    void Frame(const std::string& text);
    // Asks the factory number ("1$i"); its answer, kNovParse when it came without a number.
    int AskFactoryNumber();

    std::mutex m_command;               // one command at a time
    std::mutex m_pass;                  // a journal pass, or the handshake's question of who is there
    std::mutex m_state;                 // what follows, with the receiver
    std::condition_variable m_changed;
    bool m_haveAnswer = false;          // the answer area holds an answer nobody took yet
    bool m_answerSignal = true;
    NovitusAnswer m_area;
    bool m_request = false;             // the request signal
    uint64_t m_requestSeq = 0;          // signals given: one that comes as another is answered stays
    std::string m_clientCode, m_echo;
    bool m_polling = false;
    std::string m_rx;

    std::atomic<bool> m_connected{false};
    std::atomic<int> m_version{0};
    std::atomic<uint64_t> m_factory{0};
    std::atomic<bool> m_stop{false};
    CWorkGate& m_requests;
    mutable CNovitusTalk m_ownTalk;
    std::thread m_requestThread, m_journalThread;
};
