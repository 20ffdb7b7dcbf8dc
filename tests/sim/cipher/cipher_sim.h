#pragma once
// A Cipher data terminal in its cradle, on a pty. It holds a goods table and a list of collected
// records and answers the server in its firmware variant's protocol:
//  0  text commands ended by CR (PNG, GSN, GRC1, CDB1, PDB rows with a check, OVER, GDC0, GDF0n);
//  1  frames 01 cmd data check 02, answered by a frame of the same command; the server ends each
//     good exchange with 03;
//  2  text commands: CIPHER, rows with a check, OVER, then READ and ACK for the records.
// With `baudAlign` (the CPT-8000) it also echoes 0F at its own rate only and takes a new rate
// from 07, digit, 'Q'; until the rates agree, anything else the server sends is a violation.
//
// Strict: a bad check, an unknown command or a frame out of turn is recorded and not answered.
// Faults: silence, a bad check byte in the answer, an answer in pieces, a late answer, a hang-up,
// a record answered with the wrong sequence character.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct CipherGoods {
    std::string plu, name, price, quantity;
    unsigned sequence = 0;   // variant 0: the PLU sequence digit of the row
};

class CipherSim {
public:
    // Refuse: a framed answer carries the number 1 (the terminal's refusal) instead of 0;
    // Nak: a framed request is answered by 04 alone.
    enum class Fault { None, Silence, BadCheck, Split, Late, HangUp, WrongSequence, Refuse, Nak };

    CipherSim(PtyPair& pty, uint8_t variant, bool baudAlign = false, uint32_t terminalRate = 9600);
    ~CipherSim();
    CipherSim(const CipherSim&) = delete;
    CipherSim& operator=(const CipherSim&) = delete;

    void SetSerial(const std::string& serial);
    // One record as the terminal collected it: the data of its answer (code, TAB, quantity ...).
    void AddRecord(const std::string& data);
    void AddGoods(const CipherGoods& goods);
    // From the next answer on; `count` answers (0: all later ones).
    void SetFault(Fault fault, int count = 0, std::chrono::milliseconds late = std::chrono::milliseconds(0));

    // The terminal was reset to another rate.
    void SetTerminalRate(uint32_t rate);

    std::vector<CipherGoods> Goods() const;
    int Clears() const;
    bool LoadFinished() const;
    size_t RecordsServed() const;
    uint32_t TerminalRate() const;
    // The 0F probes of a rate sweep that reached the terminal, at any rate.
    int Probes() const;
    // Each command as it came (text without CR, frames whole).
    std::vector<std::string> Requests() const;
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

    // Built as the terminal builds them, for tests that craft bytes.
    static std::string TextCheck(const std::string& bytes);   // low, high; 0D sent as 0E
    static std::string RecordLine(char sequence, const std::string& data);

private:
    void Run();
    void Handle(std::string& buffer);
    void HandleText(const std::string& line);
    void HandleFrame(uint8_t command, const std::string& data);
    void Answer(std::string bytes, int checkAt);
    void AnswerFrame(uint8_t command, const std::string& data);
    bool RateAgrees();
    void Violation(const std::string& what);

    PtyPair& m_pty;
    const uint8_t m_variant;
    const bool m_baudAlign;
    mutable std::mutex m_lock;
    std::string m_serial = "12345678";
    std::vector<std::string> m_records;
    size_t m_served = 0;           // records handed over and acknowledged
    bool m_readStarted = false;
    bool m_recordOut = false;       // variant 2: a record is out and waits for its ACK
    unsigned m_recordSequence = 0;
    std::vector<CipherGoods> m_goods;
    int m_clears = 0;
    bool m_loading = false;
    bool m_loadFinished = false;
    bool m_awaitingAck = false;      // variant 1: a good answer waits for the server's 03
    uint32_t m_rate;
    // The rate each byte of the reader's buffer was written at (0: not recorded), and that of
    // the byte the handling began with: what the terminal heard, however late it is read.
    std::deque<uint32_t> m_byteRates;
    uint32_t m_firstRate = 0;
    int m_probes = 0;
    int m_baudStep = 0;              // 07, digit, 'Q' of a new rate
    char m_baudDigit = 0;
    Fault m_fault = Fault::None;
    int m_faultCount = 0;
    std::chrono::milliseconds m_late{0};
    std::vector<std::string> m_requests;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
