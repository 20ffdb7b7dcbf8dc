#pragma once
// A Gepard fiscal printer on the master side of a pty. It answers each command frame (STX,
// letter, password, fields, hex sum, ETX) with a frame carrying its result code and data at the
// positions the host reads, repeats its last answer on 'I', and takes a whole receipt as one
// 'S' document of 61-byte records. It keeps the printer's state: settings, clock, documents,
// reports, the drawer.
//
// Strict: a frame with a wrong sum, password or length for its letter, an unknown letter, a
// document whose record count does not match, a control byte out of turn, a frame sent before the
// answer to the last one are recorded as violations. Faults: silence, a result code once, an answer with a wrong sum, an answer in
// pieces, a late answer, a request (ENQ) before an answer, an ENQ while idle.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct GpRecord {
    int type = 0;
    unsigned flags = 0;
    int attribute = 0;
    int number = 0;
    std::string text;      // line records: up to the first zero byte
    std::string rawText;   // line records: all 40 bytes of the text field
    int department = 0;    // item records
    std::string price, quantity, amount;
};

struct GpDocument {
    char kind = 0;
    std::string operatorPassword;
    std::vector<GpRecord> records;
    // The payment lines (type 13): code and text.
    std::vector<std::pair<unsigned, std::string>> Payments() const;
    std::vector<std::string> Texts() const;  // type 99 texts
    std::vector<GpRecord> Items() const;
};

class GepardSim {
public:
    GepardSim(PtyPair& pty, const std::string& password);
    ~GepardSim();
    GepardSim(const GepardSim&) = delete;
    GepardSim& operator=(const GepardSim&) = delete;

    // ---- state
    void SetFactoryNumber(const std::string& number);
    void SetHeader(int index, const std::string& oemText);
    void SetVersionText(const std::string& text);  // the 'E' text: feature level after its last '.'
    void SetLastDocument(int number, int operatorId);
    void SetDrawer(double cash);
    std::vector<GpDocument> Documents();
    std::vector<char> Reports();
    std::string Clock();  // DD.MM.YYYY hh:mm
    int Finishes();
    int Repeats();       // 'T'
    int DrawerOpens();

    // ---- what the host sent
    std::vector<char> Letters();  // command letters in order
    std::vector<std::string> RawFrames();
    int RepeatRequests();  // 'I'
    int GoOns();           // 0x01 after an idle ENQ or a request

    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetSilent(bool silent);
    void FailOnce(char letter, int result);
    void CorruptNextAnswers(int count) { m_faults.Corrupt(count); }
    void SplitNextAnswer(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextAnswer(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    // The next command is interrupted by ENQ and a request frame with these four bytes.
    void RequestBeforeNextAnswer(const uint8_t request[4]);
    // ENQ while the host sends nothing.
    void SendIdleEnq();
    void SetFailJ(bool fail);

private:
    void OnByte(uint8_t c);
    void OnFrame(const std::string& frame);
    std::string Handle(char letter, const std::string& frame, int& result);
    void HandleDocument(const std::string& frame);
    std::string Answer(char letter, int result, const std::string& data) const;
    void Reply(const std::string& bytes);
    void Violation(const std::string& what);

    PtyPair& m_pty;
    const std::string m_password;
    std::mutex m_lock;
    std::string m_rx;
    // faults
    NextFaults m_faults{m_lock};
    std::map<char, int> m_failOnce;
    bool m_requestNext = false, m_failJ = false;
    uint8_t m_request[4] = {};
    enum class Wait { None, Bell, Confirm, IdleGoOn } m_wait = Wait::None;
    std::string m_held;  // the answer behind a request
    // printer
    std::string m_factory = "00012345";
    std::string m_header[4] = {"SHOP", "", "", ""};
    std::string m_phone = "5551234";
    std::string m_version = "GEPARD NTS-F v.2";
    int m_day = 15, m_month = 3, m_year = 2024, m_hour = 10, m_minute = 20;
    int m_lastNumber = 40, m_operator = 1;
    double m_drawer = 0;
    std::vector<GpDocument> m_documents;
    std::vector<char> m_reports, m_letters;
    int m_finishes = 0, m_repeats = 0, m_drawerOpens = 0, m_repeatRequests = 0, m_goOns = 0;
    std::string m_lastAnswer;
    std::vector<std::string> m_raw;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    DeviceLoop m_loop{m_pty, m_lock, [this](uint8_t c) { OnByte(c); },
                      [this] { Violation("a frame before the answer to the last one"); }};
};

}  // namespace sim
