#pragma once
// The Shtrih-Print scale link (CShtrihPrint): one command at a time over a serial port or as
// UDP datagrams.
//
// The host announces itself with ENQ until the scale is ready (serial: NAK ready, ACK an earlier
// answer is on its way; network: 0x06 ready, 0x0B busy), sends the command frame (STX, LEN, the
// message and, on the serial link only, an LRC) and takes the answer frame, which repeats the
// command code and carries an error byte. Serial frames are acknowledged with ACK or refused
// with NAK; network frames are not. The receiver takes bytes only while an answer is awaited.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/answer_record.h"
#include "server/devkit/dual_link.h"

// Control bytes.
enum ShtrihControl : uint8_t {
    kShtrihStx = 0x02,
    kShtrihEnq = 0x05,
    kShtrihAck = 0x06,
    kShtrihNak = 0x15,
    kShtrihNetReady = 0x06,
    kShtrihNetBusy = 0x0B,
};

// Results of the link; other non-zero codes are the scale's own error byte.
enum ShtrihResult : int {
    kShtrihOk = 0,
    kShtrihClearFailed = 249,
    kShtrihOtherCommand = 250,
    kShtrihBadAnswer = 251,
    kShtrihRefused = 252,
    kShtrihDamaged = 253,
    kShtrihBusy = 254,
    kShtrihNoReply = 255,
};

// What the last reply said.
enum class ShtrihState { Ready = 0, Acknowledged = 1, Busy = 2, Refused = 3, Damaged = 4, NoReply = 5 };

constexpr size_t kShtrihMaxFrame = 256;
constexpr size_t kShtrihTextLineWidth = 28;

// The frame around a message; the LRC only on the serial link.
std::string ShtrihFrame(std::string_view message, bool serial);

// The receiver's framing, byte by byte while an answer is awaited.
class CShtrihFrameReader {
public:
    enum class Outcome { More, Complete, Refused, Damaged, Acknowledged };
    explicit CShtrihFrameReader(bool serial) : m_serial(serial) {}
    // Takes one byte; the outcome tells what the byte ended (More: nothing yet).
    Outcome Take(uint8_t byte);
    const std::string& Frame() const { return m_rx; }
    void Clear() { m_rx.clear(); }

private:
    const bool m_serial;
    std::string m_rx;
};

class CShtrihPrint : public devkit::CDualLink {
public:
    // port: the device's own serial port (see devkit::CDualLink).
    CShtrihPrint(bool network, CSerial& port);
    ~CShtrihPrint() override;

    // One command (the message: code, password where the command has one, data). On 0 `answer`
    // gets the answer message: code, error byte, data. Commands of several threads (GET_INFO
    // beside a load) take turns.
    int Execute(std::string_view message, std::string* answer = nullptr);
    // The scale answered the last command (any thread).
    bool Answered() const { return m_answers.Answered(); }

    void OnReceive(const char* data, size_t length) override;
    void OnReceiveFrom(const char* data, size_t length) override;

    static std::string ErrorText(int code);

    int ReadTextLine(uint8_t line, std::string& text);
    int WriteTextLine(uint8_t line, const std::string& text);

    std::string password = "0000";

private:
    using Lock = std::unique_lock<std::mutex>;
    void Receive(Lock& lock, const char* data, size_t length);
    bool WaitFlag(Lock& lock, const bool& flag, std::chrono::milliseconds limit);
    int Announce();
    int SendCommand(std::string_view message, std::string* answer);
    static int StateResult(ShtrihState state);
    // NAK over the serial port, or as a datagram on the network link.
    void SendNak();

    std::mutex m_exchangeLock;  // one Execute at a time; held for its whole run
    devkit::CAnswerRecord m_answers;
    std::mutex m_mutex;         // the flags, the state and the reader
    std::condition_variable m_changed;
    bool m_ready = true;        // the ready event
    bool m_answered = true;     // the answer event
    ShtrihState m_state = ShtrihState::Ready;
    CShtrihFrameReader m_reader;
};
