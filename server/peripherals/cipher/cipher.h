#pragma once
// The Cipher CPT-711 / CPT-8000 data terminal link (CCipher711). The terminal sits in a cradle on
// a serial line and only answers: the server sends one command and waits for one answer.
//
// The firmware variant picks the protocol:
//  0  text commands ended by CR, answered by a line ended by CR (ACK, NAK, ..., records "ISD");
//  1  framed commands: 01, command, data, check, 02 (check: XOR of command and data, 00 sent
//     as FF and 02 as FE); the server ends each good exchange with 03;
//  2  text commands with READ/ACK record reading.
// Any other variant speaks no protocol: every command gives kCipherUnknownFirmware.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/devkit/answer_record.h"
#include "server/transport/serial.h"

// Result codes of an exchange (lastError of the device).
enum CipherResult : int {
    kCipherOk = 0,
    kCipherNak = 1,
    kCipherDataError = 2,
    kCipherBadDatabase = 3,
    kCipherBadCheck = 4,
    kCipherMemoryFull = 5,
    kCipherPortOff = 6,
    kCipherBadAnswer = 240,
    kCipherUnknownFirmware = 241,
    kCipherEndOfData = 254,
    kCipherNoAnswer = 255,
};

// Frame commands of variant 1.
enum CipherFrameCommand : uint8_t {
    kCipherFrameSerial = 9,
    kCipherFrameCount = 13,
    kCipherFrameClear = 14,
    kCipherFrameLoadStart = 19,
    kCipherFrameGoods = 21,
    kCipherFrameLoadEnd = 23,
    kCipherFrameReadStart = 24,
    kCipherFrameNextRecord = 26,
    kCipherFrameReadEnd = 27,
};

namespace cipher {

constexpr char kCr = '\x0D';
constexpr char kFrameStart = '\x01';
constexpr char kFrameEnd = '\x02';
constexpr char kFrameAck = '\x03';
constexpr char kFrameNak = '\x04';
constexpr size_t kLineSize = 260;
constexpr size_t kMaxSummedText = 255;
constexpr int kTries = 3;

// The two check bytes of the text protocol as sent: 16-bit sum (a CR becomes 0E so that it
// cannot end the line).
uint8_t CheckByte(unsigned value);
unsigned Sum16(std::string_view bytes);
// prefix, text, sum of the text (high byte, low byte), CR; prefix and text cut to 255 bytes.
std::string SummedText(std::string_view prefix, std::string_view text);
// 01, command, data, check, 02.
std::string EncodeFrame(uint8_t command, std::string_view data);
uint8_t FrameCheck(uint8_t command, std::string_view data);

// What one answer line of the text protocol means.
struct TextAnswer {
    int result = kCipherOk;
    bool isData = false;     // a data line (a record or anything that is not a status word)
    bool isRecord = false;   // an "ISD" record line
    char sequence = 0;       // of a record or a checked data line
    std::string data;
};
TextAnswer ParseTextLine(std::string_view line);

// One framed answer cut out of the received bytes.
struct FrameAnswer {
    int result = kCipherOk;
    uint8_t command = 0;
    std::string data;
};
enum class FrameScan { Incomplete, Answer };
// Looks for an answer at the start of `buffer` (03 bytes skipped); consumed gets what was used.
FrameScan ScanFrame(std::string_view buffer, FrameAnswer& out, size_t& consumed);

// A goods row as the terminal takes it.
std::string PriceText(double price);
std::string QuantityText(double q);

// One collected record: the goods code and the quantity.
struct CollectedRecord {
    std::string code;
    double quantity = 0;
};
// Record data of variants 0 and 2 (at TABs, else commas) and 1 (at 0B).
CollectedRecord ParseRecord(std::string_view data, uint8_t variant);
// The leading number of an answer's data (0 when there is none).
long LeadingNumber(std::string_view data);

}  // namespace cipher

class CCipher711 : public ISerialEvents {
public:
    explicit CCipher711(uint8_t variant) : variant(variant) {}

    // The wire: one text command (CR added) or one frame, and its answer.
    int Exchange(std::string_view text);
    int ExchangeFrame(uint8_t command, std::string_view data);

    // The terminal's commands in the firmware variant's protocol.
    int Hello();
    int ReadSerial(std::string& serial);
    int CountGoods(long& count);
    int CountRecords(long& count);
    int ClearGoods();
    int StartGoodsLoad();
    int SendGoodsRow(const std::string& plu, const std::string& name, double price, double q);
    int EndGoodsLoad();
    int StartReading();
    int NextRecord(cipher::CollectedRecord& record);
    int EndReading();
    // Variant 3 and up.
    bool KnownVariant() const { return variant <= 2; }
    // The terminal answered the last request (any thread).
    bool Answered() const { return m_answers.Answered(); }

    // Aligns the terminal's baud rate with the port's (the CPT-8000 on each open of its port);
    // false when the terminal echoes nothing at any rate.
    bool AutoBaud();

    void OnReceive(const char* data, size_t length) override;

    const uint8_t variant;
    uint8_t recordSequence = 0;  // 0 to 9, restarts at each hello
    uint8_t pluSequence = 0;     // 0 to 9, runs on across loads
    uint8_t answerCommand = 0;   // of the last good answer
    std::string answerData;

protected:
    virtual CSerial& Port() = 0;

private:
    enum class Awaiting { Nothing, Line, DataLine, Frame, Byte };

    bool PortUsable();
    // Sends and waits for the answer `what`; false on time-out.
    bool SendAndWait(const std::string& bytes, Awaiting what, std::chrono::milliseconds limit);
    int TextCommand(std::string_view text, int tries = 1);
    int SummedCommand(std::string_view prefix, std::string_view text);
    int FrameCommand(uint8_t command, std::string_view data, bool numberChecked);
    int CountCommand(const char* text0, const char* frameData, long& count);
    void TakeBytes();

    // One user of the line at a time: a command's exchange, or the rate sweep that a reopen by
    // the watchdog runs on its own thread.
    std::mutex m_wire;
    devkit::CAnswerRecord m_answers;
    std::mutex m_lock;
    std::condition_variable m_answered;
    Awaiting m_awaiting = Awaiting::Nothing;
    bool m_ready = false;
    std::string m_rx;
    cipher::TextAnswer m_text;
    cipher::FrameAnswer m_frame;
    bool m_readStarted = false;  // variant 2: READ sent, later records are asked with ACK
};
