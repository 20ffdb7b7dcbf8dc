#pragma once
// A Shtrih-FR-F fiscal printer on the master side of a pty. It answers ENQ with NAK when it is
// ready, takes the command frame, acknowledges it and sends its answer frame until the host
// acknowledges it. It keeps the printer's state: mode (shift open, closed, over 24 hours,
// waiting for a date to be confirmed, receipt open), the open receipt and the closed ones, the
// receipt and control tapes, reports, the clock, the cash in the drawer, paper.
//
// Strict: a frame the host sends without being asked, a wrong LRC, a length a command cannot
// have, an unknown command are recorded as violations. Faults: silence, an error byte once,
// paper out (print commands fail, the short status shows submode 1, and once paper is back
// submode 3 until continue-print), printing that takes some status polls, an answer with a
// wrong LRC, an answer in pieces, a late answer, NAK to everything.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

// Device errors the simulator gives.
enum ShtrihSimError : uint8_t {
    kSimNoCash = 0x46,
    kSimReceiptOpen = 0x4A,
    kSimNoReceipt = 0x4B,
    kSimBusy = 0x50,
    kSimWaitContinue = 0x58,
    kSimNoPaper = 0x6B,
    kSimBadMode = 0x73,
    kSimUnknown = 0x37,
};

struct ShtrihLine {
    uint8_t command = 0;       // 0x80, 0x82, 0x86, 0x87
    uint64_t quantity = 0;     // thousandths
    uint64_t amount = 0;       // price or discount, device units
    uint8_t department = 0;
    std::string text;
};

struct ShtrihReceipt {
    uint8_t kind = 0;
    std::vector<ShtrihLine> lines;
    uint64_t cash = 0, credit = 0, cheque = 0, card = 0;
    int number = 0;
};

class ShtrihSim {
public:
    static constexpr uint8_t kModeShiftOpen = 2;
    static constexpr uint8_t kModeDayOver = 3;
    static constexpr uint8_t kModeShiftClosed = 4;
    static constexpr uint8_t kModeConfirmDate = 6;
    static constexpr uint8_t kModeReceipt = 8;

    explicit ShtrihSim(PtyPair& pty);
    ~ShtrihSim();
    ShtrihSim(const ShtrihSim&) = delete;
    ShtrihSim& operator=(const ShtrihSim&) = delete;

    // ---- state
    void SetFactoryNumber(uint32_t number);
    void SetDocumentNumber(int number);
    void SetMode(uint8_t mode);
    void SetClock(int year, int month, int day, int hour, int minute, int second);
    void SetDrawerCash(uint64_t units);
    void SetOperator(uint8_t number);
    uint8_t Mode();
    bool ReceiptOpen();
    ShtrihReceipt OpenReceipt();
    std::vector<ShtrihReceipt> Receipts();
    std::vector<std::string> Tape();          // receipt tape lines
    std::vector<std::string> ControlTape();
    std::vector<uint8_t> Reports();           // 0x40, 0x41, 0x42, 0x8C as printed
    uint64_t DrawerCash();
    int DrawerOpened();
    std::string Clock();                      // "YYYY-MM-DD hh:mm:ss"
    int Shift();

    // The device's description of an error code (0x6B).
    void SetDescription(uint8_t code, const std::string& text);

    // ---- what the host sent
    // Every command message (code, password, data), in order.
    std::vector<std::string> Requests();
    std::vector<uint8_t> Codes();
    size_t Enqs();
    // What the server did against the protocol.
    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetSilent(bool silent);
    void FailOnce(uint8_t command, uint8_t error);
    void SetPaperOut(bool out);
    // The submode the short status shows while the paper is out: 1 (passive) or 2 (active).
    void SetPaperOutSubmode(uint8_t submode);
    // The nth command with this code finds the paper gone.
    void RunOutOfPaperAt(uint8_t command, int nth);
    // How many paper-out refusals came since paper went out.
    int PaperRefusals();
    // The next n short statuses after a print show submode 5 (printing).
    void SetPrintingPolls(int n);
    void CorruptNextAnswer() { m_faults.Corrupt(); }
    void SplitNextAnswer(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayAnswerTo(uint8_t command, std::chrono::milliseconds delay);
    void SetNakAlways(bool on);
    // ENQ is answered with ACK (busy) this many times before NAK.
    void AckEnqs(int n);

private:
    void OnByte(uint8_t c);
    void OnFrame(const std::string& message);
    std::string Handle(const std::string& m);
    std::string Answer(uint8_t code, uint8_t error, const std::string& data = {});
    std::string ShortStatus(uint8_t code);
    std::string Status(uint8_t code);
    bool LengthFits(const std::string& m);
    void Violation(const std::string& what);
    void Queue(const std::string& bytes, std::chrono::milliseconds delay = {});
    void PrintDone();

    PtyPair& m_pty;
    std::mutex m_lock;
    // link
    std::string m_rx;
    bool m_asked = false;          // NAK sent to an ENQ: a frame may come
    std::string m_unacked;         // answer frame not yet acknowledged
    int m_copies = 0;              // of it on the wire without their ACK
    size_t m_enqs = 0;
    bool m_nakAlways = false;
    int m_ackEnqs = 0;
    NextFaults m_faults{m_lock};
    std::map<uint8_t, std::chrono::milliseconds> m_delays;
    std::map<uint8_t, uint8_t> m_failOnce;
    std::map<uint8_t, std::string> m_descriptions;
    // printer
    uint8_t m_mode = kModeShiftOpen;
    bool m_paperOut = false, m_waitContinue = false;
    int m_paperRefusals = 0;
    uint8_t m_paperSubmode = 1;
    int m_paperAtCode = -1, m_paperAtCount = 0;
    int m_printingPolls = 0, m_printingLeft = 0;
    uint32_t m_factory = 0;
    int m_document = 0;
    int m_shift = 0;
    uint8_t m_operator = 1;
    int m_clock[6] = {2024, 3, 15, 10, 20, 30};
    std::string m_pendingDate;
    bool m_receiptOpen = false;
    ShtrihReceipt m_receipt;
    std::vector<ShtrihReceipt> m_receipts;
    std::vector<std::string> m_tape, m_control;
    std::vector<uint8_t> m_reports;
    uint64_t m_drawer = 0;
    int m_drawerOpened = 0;
    std::vector<std::string> m_requests;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    DeviceLoop m_loop{m_pty, m_lock, [this](uint8_t c) { OnByte(c); }};
};

}  // namespace sim
