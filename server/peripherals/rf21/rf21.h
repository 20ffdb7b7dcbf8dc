#pragma once
// The RF-2.1F fiscal printer link (CRF21).
//
// Commands are ASCII texts ending in CR, held until the printer invites them with a status
// byte (bit 7 set, bit 5 clear; bit 5 set refuses). Answers are 0xFF, a length byte n and n
// bytes: result code, answer type, BCD data. A status byte is never 0xFF, so frames are taken
// apart at all times: a byte inside a frame is never read as a status byte, and a frame that began
// before the waiting command went out (a late answer, whole or its rest) answers nothing.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

// Result codes the link and the device make themselves.
enum Rf21Result : int {
    kRf21WrongPassword = 66,
    kRf21MixedPayments = 239,
    kRf21Refused = 240,
    kRf21TooLong = 253,
    kRf21WrongAnswer = 254,
    kRf21NoAnswer = 255,
};

// Time-outs, by name (common/timeouts.h).
// 1000 ms without a byte from the printer (counted from the command's start, then from each
// byte) end the command with 255; whatever comes after that belongs to no command.
inline constexpr const char* kRf21Quiet = "rf21.quiet";
inline constexpr const char* kRf21Limit = "rf21.limit";  // 30000 ms: a command never waits longer

class CRF21 : public ISerialEvents {
public:
    static constexpr size_t kMaxCommand = 250;
    static constexpr size_t kMaxFrame = 250;

    explicit CRF21(CSerial& port);

    void OnReceive(const char* data, size_t length) override;

    // Sends one command text when the printer invites it and returns (and keeps) the result.
    int Command(const std::string& text);
    // A text line of at most 16 characters (server text, sent in the OEM page).
    int PrintText(std::string_view text);

    int Result() const;
    // The answer frame of the last command.
    std::string Answer() const;
    int AnswerType() const;
    // n BCD bytes of the answer from position pos as one decimal number.
    unsigned long long AnswerNumber(size_t pos, size_t n) const;
    static unsigned long long BcdToNumber(std::string_view bytes);

    CSerial& port;

private:
    using Clock = std::chrono::steady_clock;
    // Ends the waiting command with 255; m_mutex held.
    void ExpireLocked();

    mutable std::mutex m_mutex;
    devkit::CDeviceEvent m_answered{true};
    // Under m_mutex: a command waits for its answer, and when the printer was last heard.
    bool m_waiting = false;
    Clock::time_point m_heard;
    std::chrono::milliseconds m_quiet{1000};
    std::string m_pending;
    // The frame being taken apart, and whether it began after the waiting command went out.
    std::string m_rx;
    bool m_rxAnswers = false;
    std::string m_answer;
    int m_result = 0;
};
