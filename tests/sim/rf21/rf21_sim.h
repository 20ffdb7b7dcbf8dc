#pragma once
// An RF-2.1F fiscal printer on the master side of a pty. It keeps sending its status byte
// (0x80: send your command) while idle, takes a command text ending in CR and answers with a
// frame 0xFF, length, result code, answer type, BCD data. It keeps the printer's state:
// cashier, fiscal mode, clock, documents with their lines, reports, cash in and out.
//
// Strict: a command that came without an invitation, an unknown command or one with wrong
// fields is recorded as a violation; a document opened over an unfinished one is refused (26).
// Faults: silence, refusal (status 0xA0), a result code once, an answer in pieces, a late
// answer, an answer held back until the test lets it go, an unsolicited message before an
// answer, status bytes for ever without an answer.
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

struct Rf21Document {
    int kind = 0;
    std::vector<std::string> texts;    // "@1" lines, 1251
    std::vector<std::string> amounts;  // "$V1" amounts
    std::string discount;              // what followed "$VA"
    std::string tendered;              // "$VI"
    int paymentKind = 1;               // "$VB", 1 when none came
    std::string cash;                  // "$VJ" / "$VF"
    bool closed = false;
};

class Rf21Sim {
public:
    Rf21Sim(PtyPair& pty, const std::string& cashierPassword);
    ~Rf21Sim();
    Rf21Sim(const Rf21Sim&) = delete;
    Rf21Sim& operator=(const Rf21Sim&) = delete;

    // ---- state
    void SetFiscal(bool fiscal);
    void SetCashier(bool registered);
    bool CashierRegistered();
    void SetReceiptNumber(int number);
    std::vector<Rf21Document> Documents();
    std::string Clock();  // DD.MM.YYYY hh:mm:ss

    // ---- what the host sent
    std::vector<std::string> Commands();

    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetSilent(bool silent);
    // Every status byte from now on refuses, or invites. Returns once the host has read a status
    // byte of the new kind, so that none of the old kind still on its way can answer the host's
    // next command: a printer's state holds from the first status byte that tells it.
    void SetRefusing(bool refusing);
    void FailOnce(const std::string& command, int result);
    void SplitNextAnswer(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextAnswer(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    // Of the next answer only the first `sendFirst` bytes go; the printer stays at work (no
    // status byte) until ReleaseAnswer() sends the rest.
    void HoldNextAnswer(size_t sendFirst = 0) { m_faults.Hold(sendFirst); }
    void ReleaseAnswer() { m_faults.Release(m_loop); }
    void UnsolicitedBeforeNextAnswer();
    void SetMute(bool mute);  // status bytes go on, answers never come
    // An answer (late, held or in pieces) has not all gone yet.
    bool Answering();

private:
    void Tick();
    void OnByte(uint8_t c);
    void OnCommand(const std::string& text);
    std::string Handle(const std::string& text, int& result, int& type);
    std::string Frame(int result, int type, const std::string& data) const;
    void Violation(const std::string& what);

    PtyPair& m_pty;
    const std::string m_cashierPassword;
    std::mutex m_lock;
    std::string m_rx;
    bool m_invited = false;  // a status byte inviting a command went since the last command
    unsigned long m_invitations = 0, m_refusals = 0;  // status bytes sent of each kind
    // faults
    std::atomic<bool> m_silent{false}, m_refusing{false};
    bool m_mute = false, m_unsolicited = false;
    NextFaults m_faults{m_lock};
    std::map<std::string, int> m_failOnce;
    // printer
    bool m_fiscal = false, m_cashier = false, m_accessGiven = false;
    int m_receiptNumber = 7;
    int m_day = 15, m_month = 3, m_year = 2024, m_hour = 10, m_minute = 20, m_second = 30;
    bool m_open = false;
    Rf21Document m_document;
    std::vector<Rf21Document> m_documents;
    std::vector<std::string> m_commands;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    DeviceLoop m_loop{m_pty, m_lock, [this](uint8_t c) { OnByte(c); }};
    std::atomic<bool> m_stop{false};
    std::thread m_ticker;
};

}  // namespace sim
