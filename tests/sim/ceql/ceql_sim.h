#pragma once
// A register of the CEQL family on the master side of a pty. It identifies itself, asks for the
// hello exchange, keeps the link alive with status 0x80, answers every attention (ESC 'A', ESC
// 'B') with status 0x80, and takes the server's frames: goods records into its goods table
// (code exists: error 60, a change record replaces), the clearing of the table, tape requests
// (acknowledged, then answered with blocks of its control tape from the asked record on),
// displays, print lines and the answers to its own requests.
//
// The tests make it ask: a goods lookup, a card payment, a tape reading, a tape command. Each
// waits for the server's answer end (06 L r) and then closes the request (message 04). A request
// the server has not called attention for (ESC 'B') 1 s (times the test scale) after it went is
// asked again, once, decided on a read that found the line empty, so an attention read late is
// never taken for a missing one. The keep-alive status is its own clock's, as the register's.
//
// Strict: a frame with a bad CRC or trailer, an unknown tag or message, a hello with the wrong
// network number or password, an answer end without a request or a goods record while the link
// is down go to Violations(). Faults: silence (also right after its next request), a bad CRC on
// its next frame, a damaged server frame (the register asks for it again with an error status),
// frames in pieces, the blocks of a tape reading held back, reading late after its next request.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

class CeqlSim {
public:
    enum class GoodsForm { Standard, Long, Bst };

    struct Options {
        uint32_t registerNumber = 4711;
        uint16_t netNumber = 1;
        uint32_t password = 0;
        bool longRecords = false;   // 16-byte tape records
        GoodsForm goods = GoodsForm::Standard;
        size_t nameWidth = 14;
        bool ansi = false;          // texts in 1251, not OEM
        std::chrono::milliseconds keepAlive{250};
    };

    struct Goods {
        uint64_t code = 0;
        std::string name;       // as sent (OEM or ANSI, padded)
        int32_t price = 0;
        uint8_t department = 0;
        uint8_t flag = 0;
        uint8_t taxGroup = 0;
        int32_t quantity = 0;
        int32_t npp = -1;       // long form only
        int changes = 0;        // sent again as a change
    };

    // What the server answered to one request of the register.
    struct Answer {
        bool ended = false;     // 06 L r came
        bool ok = false;        // r
        std::vector<std::string> messages;   // each message of the answer frames (00 cmd ...)
        std::vector<std::pair<std::string, std::string>> displays;   // line 1, line 2 (trimmed, 1251)
        bool signal = false;
        std::string goods;      // the answer record of 00 4F
        std::string discount;   // the 00 2C part
        std::string client;     // the 00 27 message
        std::string payment;    // the 00 2A message

        // The display showed these two lines.
        bool Shows(const std::string& line1, const std::string& line2) const;
        // Every display as "[line 1|line 2]", for a failure's message.
        std::string DisplayText() const;
    };

    struct Frame {
        uint8_t tag = 0;
        std::string data;
    };

    CeqlSim(PtyPair& pty, Options options);
    ~CeqlSim();
    CeqlSim(const CeqlSim&) = delete;
    CeqlSim& operator=(const CeqlSim&) = delete;

    // ---- link
    // Identification and the request for the hello exchange.
    void Connect();
    // Its identification alone, as the register says its number again on a live link.
    void SayNumber();
    bool WaitLinked(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool Linked();

    // ---- the control tape (record numbers from 1)
    int AddRecord(uint8_t type, const std::string& payload);   // payload from offset 4
    int AddCode(uint64_t code);
    int AddQuantity(int32_t thousandths, int32_t price);
    // A sale line with its code record and, unless quantity is 1000 and price = amount, its
    // quantity record; returns the sale line's number.
    int AddSale(uint64_t code, int32_t quantity, int32_t price, int32_t amount, uint8_t department,
                bool negative = false);
    int AddDiscount(int target, int64_t amount, bool negative = false);
    int AddSubtotal(uint64_t amount);
    int AddPayment(uint8_t type, int64_t amount, bool negative = false);
    int AddCashInOut(int32_t amount);
    int AddCancel(uint8_t kind, int first, int last);
    int AddReturn();
    int AddClientCard(uint64_t card);
    int AddReceiptClose(uint8_t op, uint32_t number, int year, int month, int day, int hour, int minute, int second);
    int AddZReport();
    int TapeSize();

    // ---- the register's requests (each waits for the answer end)
    Answer Lookup(uint64_t code, int32_t price = 0, int32_t quantity = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    Answer Pay(uint8_t type, uint64_t amount, const std::string& echo = std::string("\x0A\x0B\x0C\x0D", 4),
               std::chrono::milliseconds limit = std::chrono::seconds(10));
    Answer ReadTape(char letter = '1', std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A tape command ('2', '4', '5', '6'); no answer end follows.
    void TapeCommand(char letter);
    // The request being asked stops waiting at once with what has come of its answer (the device
    // that took it is gone: a stop or a reload closed its port before the answer ended).
    void Abandon();

    // ---- what the register holds and saw
    std::map<uint64_t, Goods> GoodsTable();
    std::vector<Frame> Frames();
    std::vector<std::string> Printed();       // print lines in order, trimmed, 1251
    std::vector<std::pair<std::string, std::string>> Displays();
    std::string Controls();                   // control letters received, in order ('A', 'B', 'C', 'R')
    int TapeRequests();                       // tape requests taken
    std::vector<int> TapeStarts();            // the start number of each, 0xFFFF as 0
    int BadCrcs();                            // frames that failed the check (injected ones too)
    int Resent();                             // requests sent again
    int Xons();
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetSilent(bool silent);
    // The register falls silent right after it has sent its next request (before any attention).
    void FallSilentAfterNextRequest();
    // After its next request has gone, the register reads nothing for `pause` (a device slow to
    // read what the server sends it).
    void ReadLateAfterNextRequest(std::chrono::milliseconds pause);
    // The next tape request is acknowledged, but its blocks wait until ReleaseTape.
    void HoldNextTape();
    bool WaitTapeHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void ReleaseTape();
    void CorruptNextCheck() { m_faults.Corrupt(); }   // the register's next frame goes with a wrong CRC
    void DamageNextServerFrame(uint8_t tag);  // the next server frame of this tag arrives damaged
    void SplitFrames(size_t chunk);           // the register's frames in pieces
    void FailNextConfirmed(uint8_t code);     // the next confirmed frame is refused with this code
    void DelayNextAck(std::chrono::milliseconds delay);   // the next acknowledgement comes late
    // Bytes of the test's choosing as a well-framed message, or raw on the line.
    void SendMessage(const std::string& data);
    void SendBytes(const std::string& bytes);

    static uint16_t Crc(const std::string& bytes, uint16_t crc = 0);

private:
    void OnByte(uint8_t b);
    void OnServerFrame(std::string data, uint16_t crc, const std::string& trailer);
    void OnConfirmed(const std::string& data);
    void OnAnswer(const std::string& data, uint8_t tag);
    void TakeGoods(const std::string& m);
    void SendTape(int start);
    void SendFrame(const std::string& data);
    void SendStatus(uint8_t s);
    // The identification sequence of its number.
    std::string Identification() const;
    void SendRaw(const std::string& bytes);
    Answer Ask(const std::string& request, std::chrono::milliseconds limit);
    void Tick();
    void OnIdle();
    static std::string Escaped(const std::string& data);
    std::string Record(int number, uint8_t type, const std::string& payload) const;

    PtyPair& m_pty;
    const Options m_options;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();

    std::mutex m_lock;
    std::condition_variable m_changed;
    // receiving
    bool m_escape = false;
    int m_phase = 0;            // 0 data, 1 CRC, 2 trailer
    std::string m_data;
    std::string m_crcBytes;
    std::string m_trailer;
    uint16_t m_crc = 0;
    // state
    bool m_linked = false;
    std::map<uint64_t, Goods> m_goods;
    std::vector<std::string> m_tape;
    std::vector<Frame> m_frames;
    std::vector<std::string> m_printed;
    std::vector<std::pair<std::string, std::string>> m_displays;
    std::string m_controls;
    std::vector<int> m_tapeStarts;
    int m_badCrcs = 0;
    int m_resent = 0;
    int m_xons = 0;
    // the request in progress
    bool m_asking = false;
    bool m_attended = false;    // the server called attention for it
    std::string m_request;
    bool m_markNext = false;     // the next bytes sent are the request's
    bool m_requestGoing = false; // they were queued (not dropped by a silence)
    std::chrono::milliseconds m_readLate{0};
    Answer m_answer;
    // faults
    bool m_silent = false;
    bool m_silentAfterRequest = false;
    bool m_holdTape = false;
    int m_heldTape = -1;        // the start of the tape request held back
    NextFaults m_faults{m_lock};
    int m_damageTag = -1;
    size_t m_split = 0;
    int m_failCode = 0;
    std::chrono::milliseconds m_ackDelay{0};
    std::chrono::steady_clock::time_point m_lastSent;

    std::atomic<bool> m_stop{false};
    std::thread m_ticker;
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim
