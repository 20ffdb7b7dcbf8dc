#pragma once
// An AMS-100F register on the master side of a pty. It answers its address in MARK parity,
// takes the server's frames in SPACE parity (each byte's parity as the port wrote it, see
// PtyPair) and answers each with its acknowledgement, alone or followed by a message of its own:
// the next queued message when polled, else its status; memory reads from its memory map.
//
// Like the register, it sells what the server asks it to sell (0x0B: it asks for the goods and
// reports the sale of the answer), sells the goods a cashier scanned when the server answers the
// goods request, closes the receipt at the total key, and resends a message the server polled
// over (one whose frame did not arrive whole). Faults: silence, a bad check byte, a frame
// written in pieces. Hold: the register takes a frame the test names but keeps its answer to it
// (busy, say printing) until the test lets it go, and answers nothing meanwhile. A sale kept: the
// register reports the sale of the next goods answered only when the test says (the cashier is
// slow), and answers polls with its status meanwhile.
//
// Strict: what the server does against the protocol goes to Violations() and is not answered (a
// frame with a bad check byte, a request the register does not know or that is too short, a
// frame without the register's address before it, a goods answer when no goods were asked).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class Ams100Sim {
public:
    // variant: 1, 2 or 3, the memory map of the identity texts.
    Ams100Sim(PtyPair& pty, uint8_t address, int variant = 1);
    ~Ams100Sim();
    Ams100Sim(const Ams100Sim&) = delete;
    Ams100Sim& operator=(const Ams100Sim&) = delete;

    // ---- the register's state
    // Factory number (8 digits) and the six digits of the second identity, written to memory.
    void SetIdentity(const std::string& factoryDigits, const std::string& identity2Digits);
    void SetMemory(uint16_t address, const std::string& bytes);
    void SetReceiptNumber(unsigned number);
    unsigned ReceiptNumber();
    uint8_t Mode();

    // ---- what the register reports at the next polls (message bytes from the code on)
    void Queue(const std::string& message);
    // A cashier scans goods: a goods request; a goods answer makes it a sale of quantity × price.
    void Scan(const std::string& code, double quantity = 1.0, bool refund = false);
    // The receipt is paid: the closed-receipt message with both amounts the receipt's total.
    void CloseReceipt(uint8_t paymentFlag = 0, uint8_t cashier = 0);
    // The receipt is closed with the amounts given (hundredths).
    void CloseReceiptWith(int32_t amountA, int32_t amountB, uint8_t discountFlag, uint8_t paymentFlag = 0,
                          uint8_t cashier = 0);
    void Cancel(uint8_t documentType);

    static std::string GoodsRequest(const std::string& code, bool refund, const std::string& quantity = "");
    static std::string QuantityBytes(uint32_t mantissa, uint8_t decimals);
    static std::string SaleMessage(uint8_t kind, uint16_t number, uint8_t documentType, uint8_t department,
                                   uint8_t refund, int32_t amount);
    static std::string ClosedMessage(uint16_t number, uint8_t paymentFlag, uint8_t discountFlag, uint8_t cashier,
                                     int32_t amountA, int32_t amountB);

    // The next frame from the server starting with `request`, which the register takes with its
    // acknowledgement alone, is answered with the acknowledgement and this message: the register
    // has news of its own (a cashier's scan) at that moment.
    void AnswerNext(uint8_t request, const std::string& message);

    // ---- the test's hold
    // The next frame from the server starting with `request` is taken, its answer kept.
    void HoldAnswerTo(uint8_t request);
    // Such a frame came and its answer is kept.
    bool WaitAnswerHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The kept answer goes now.
    void ReleaseAnswer();
    // The sale of the next goods answered waits until ReportSale.
    void KeepNextSale();
    // Such goods were answered and their sale waits.
    bool WaitSaleKept(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The kept sale is reported at the next poll.
    void ReportSale();

    // ---- faults
    // Speaking again also ends SilenceOn and SilenceAfter.
    void SetSilent(bool silent);
    // Goes silent when the server sends a frame starting with this byte.
    void SilenceOn(uint8_t request);
    // Answers the next frame starting with this byte, then goes silent (taken off the cable).
    void SilenceAfter(uint8_t request);
    // The next queued message goes with a wrong check byte / in pieces of `chunk` bytes.
    void CorruptNextCheck() { m_faults.Corrupt(); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }

    // ---- what the register saw
    // The data of every whole frame from the server (length and check stripped), in order.
    std::vector<std::string> Requests();
    // Every whole frame (with a right check byte) as it came on the wire (length, data, check).
    std::vector<std::string> RawFrames();
    // How many frames came with a wrong check byte.
    int BadChecks();
    // How many bytes came while the register was silent (it heard none of them).
    size_t UnheardBytes();
    // The server's protocol violations, for the family fixture (outlives the simulator).
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }
    // The server's frame that followed the nth queued message with this code ("" when none yet).
    std::string ReplyTo(uint8_t code, size_t nth = 0);
    // The server's frame that followed the first sending of this message ("" when none yet).
    std::string ReplyToMessage(const std::string& message);
    // How many messages the register sent again.
    int Resent();
    // Waits until a request satisfies pred (checked over all requests so far).
    bool WaitForRequest(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    size_t RequestCount();

private:
    void Run();
    void OnBytes(const std::string& bytes, PtyParity parity);
    void OnFrame(const std::string& frame);
    std::string Respond(const std::string& request, uint8_t check);
    // The reason a well-framed request breaks the protocol, "" when it does not.
    std::string Violation(const std::string& request) const;
    std::string Frame(uint8_t ack, const std::string& message, bool queued = false);
    void Send(const std::string& bytes);
    std::string Memory(uint16_t address, uint8_t count);
    void Sell(int32_t amount, uint8_t department, double quantity);

    PtyPair& m_pty;
    const uint8_t m_address;
    const int m_variant;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::map<uint16_t, uint8_t> m_memory;
    std::deque<std::string> m_queue;
    std::string m_inFlight;        // the last queued message sent, until the server moves on
    std::string m_rx;
    std::vector<std::string> m_requests, m_raw;
    uint8_t m_mode = 0;
    unsigned m_receipt = 1;
    int32_t m_total = 0;           // of the open receipt, hundredths
    double m_scanQuantity = 1.0;
    bool m_scanRefund = false;
    bool m_selling = false;        // asked the goods of a sale the server started
    bool m_silent = false;
    bool m_addressed = false;      // the server selected this register for its next frame
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    int m_silenceOn = -1;
    int m_silenceAfter = -1;
    int m_answerOn = -1;
    std::string m_answer;
    int m_holdOn = -1;
    bool m_holding = false;
    std::string m_heldAnswer;
    bool m_keepSale = false;
    std::string m_keptSale;
    NextFaults m_faults{m_lock};   // they apply to queued messages only
    bool m_splitThis = false;
    std::vector<std::pair<std::string, std::string>> m_replies;  // queued message, server's next frame
    int m_badChecks = 0;
    size_t m_unheard = 0;
    int m_resent = 0;
    std::thread m_thread;
};

}  // namespace sim
