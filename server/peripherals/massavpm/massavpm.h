#pragma once
// The Massa-K VPM scale link (CMassaVPM) over a serial line or, in TCP mode, over TCP with a probe
// over UDP to the same host and port. Both directions carry frames F8 55 CE, length (1 + data),
// command, data and a 16-bit check value over command and data, low bytes first. The scale takes
// its goods, texts and layouts as files written in blocks (82) and gives them back block by
// block (85); a probe (00) is answered with a 34-byte frame of command 01.
//
// Answers are put together by their length whatever pieces they come in; datagrams are taken
// from the scale's address and port only (the socket filters them).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include "server/devkit/answer_gate.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/dual_link.h"

enum VpmResult : int {
    kVpmOk = 0,
    kVpmReadFailed = 1,
    kVpmBadRecord = 2,
    kVpmWriteFailed = 3,
    kVpmBadType = 4,
    kVpmNoMemory = 200,
    kVpmOverflow = 249,
    kVpmCommandError = 250,
    kVpmBadFormat = 251,
    kVpmBadLength = 252,
    kVpmClosed = 253,
    kVpmSendFailed = 254,
    kVpmNoAnswer = 255,
    // A frame whose check value is wrong: shown as the scale's command error, but never taken
    // for a file the scale does not have (a spoiled answer is no empty file).
    kVpmBadCheck = 256,
};

enum VpmCommand : uint8_t {
    kVpmProbe = 0x00,
    kVpmProbeAnswer = 0x01,
    kVpmWriteBlock = 0x82,
    kVpmReadBlock = 0x85,
    kVpmWriteDone = 'B',
    kVpmWriteRefused = 'C',
    kVpmReadDone = 'E',
    kVpmReadRefused = 'F',
    kVpmError = 0xF0,
};

enum VpmFile : uint8_t { kVpmGoodsFile = 1, kVpmLayoutFile = 2, kVpmTemplateFile = 3, kVpmMessageFile = 5 };

constexpr size_t kVpmBlockSize = 1024;
constexpr size_t kVpmGoodsFileLimit = 1945600;
constexpr size_t kVpmReceiveLimit = 1400;
constexpr size_t kVpmNameWidth = 27;
constexpr size_t kVpmLineCount = 12;
constexpr size_t kVpmLineWidth = 54;
constexpr size_t kVpmLinesLimit = 400;
constexpr size_t kVpmShopWidth = 100;
constexpr size_t kVpmTemplateWidth = 26;
constexpr size_t kVpmLayoutSize = 410;

uint16_t VpmCheck(std::string_view bytes);
// A whole frame of a command and its data.
std::string VpmFrame(uint8_t command, std::string_view data);

// A goods record; texts in code page 1251 as they go.
struct VpmGoods {
    uint32_t npp = 0;
    bool piece = false;
    uint32_t price = 0;
    uint32_t itemCode = 0;
    std::string bestBefore;  // YYYYMMDD or empty
    int32_t bDays = 0;
    std::string name1, name2;
    std::vector<std::string> lines;  // at most 12
};
std::string VpmGoodsRecord(const VpmGoods& goods);
// File 5: the captions and the shop text in messages 1 and 2.
std::string VpmMessageFile(const std::string& shop);
// File 3: the two barcode templates.
std::string VpmTemplateFile(const std::string& text1, const std::string& text2);
// File 2: the two layouts for a label length of 30, 40 or 60.
std::string VpmLayoutFile(int length);
// The shop text of a read file 5 (message 1, field 9); empty when it is not there.
std::string VpmShopText(std::string_view file);

// Puts frames together from a byte stream. A serial line may carry noise before a frame; on TCP
// (strict) the first bytes of an answer must begin one.
class CVpmFramer {
public:
    explicit CVpmFramer(bool strict = false) : m_strict(strict) {}
    void Start();
    // Takes one chunk; true once a frame (or a verdict on the bytes) is complete.
    bool Feed(const char* data, size_t length);
    bool Complete() const { return m_complete; }
    // kVpmOk with Frame() whole, or the code of what was wrong.
    int Result() const { return m_result; }
    const std::string& Frame() const { return m_rx; }

private:
    bool m_strict;
    bool m_complete = false;
    int m_result = kVpmOk;
    std::string m_rx;
};

// The verdict on a whole frame: the command byte and data go to `answer`.
int VpmJudgeFrame(const std::string& frame, std::string& answer);
// The verdict on a probe answer (a datagram or a frame of command 01): its 26 data bytes.
int VpmJudgeProbe(const std::string& frame, std::string& answer);
// The verdicts on the answers to the block commands.
int VpmWriteVerdict(const std::string& answer, uint8_t type, uint16_t count, uint16_t number);
int VpmReadVerdict(const std::string& answer, uint8_t type, size_t room, std::string& data);

class CMassaVPM : public devkit::CDualLink {
public:
    CMassaVPM(bool tcpMode, CSerial& port);
    ~CMassaVPM() override;

    // TCP, UDP and the reachability check.
    bool Open() override;
    // The probe goes by UDP to the same host and port.
    bool SetTcpPeer(const char* host, int port) override;
    void OnReceive(const char* data, size_t length) override;
    void OnReceiveFrom(const char* data, size_t length) override;
    void OnClose(int index) override;

    int Request(uint8_t command, std::string_view data, std::string* answer = nullptr);
    int Probe(std::string* answer = nullptr);
    // The scale answered the last request (any thread).
    bool Answered() const { return m_answers.Answered(); }
    int WriteFileBlock(uint8_t type, uint16_t number, uint16_t count, std::string_view data);
    int ReadFileBlock(uint8_t type, size_t room, std::string& data);

    const bool tcpMode;

private:
    int Exchange(const std::string& frame, bool probe, std::string* answer);
    int Ask(const std::string& frame, bool probe, std::string* answer);
    void Take(const std::string& frame, bool datagram);

    // Requests run one after another: a probe of GET_INFO waits for a running request to end.
    std::mutex m_turn;
    devkit::CAnswerRecord m_answers;
    devkit::CAnswerGate m_gate{"massavpm.settle", std::chrono::milliseconds(1000)};
    CVpmFramer m_framer;       // under the gate's lock
    bool m_probe = false;      // under the gate's lock: the request waits for a probe answer
    bool m_done = false;       // under the gate's lock
    int m_result = kVpmOk;     // under the gate's lock
    std::string m_answer;      // under the gate's lock
};
