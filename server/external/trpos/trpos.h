#pragma once
// The TR-POS32 payment terminal's link: the server is a TCP client of the terminal; every
// operation opens a connection, sends one request and reads one answer, then disconnects.
//
// Both directions: a 2-byte big-endian length that does not count itself, then tag-length-value
// items. A tag is one byte, or two when the low five bits of the first are all set. A length
// below 128 is the length; 0x81 is followed by one length byte, 0x82 by two (big-endian).
// Request items in order: command (0x01, "PUR", "VOI", "SRV" or "JRN"), terminal number (0x02,
// two digits), ERN (0x03, ten digits), a flag byte (0x1A) when not 0, the amount in minor units
// (0x04, twelve digits) when not 0.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/client_socket.h"

enum TRPosError : int {
    kTRPosOk = 0,
    kTRPosBadLength = 1,
    kTRPosBadValue = 2,
    kTRPosLinkError = 3,
    kTRPosNoMemory = 4,
    kTRPosTimeout = 5,
    kTRPosBadTagLength = 6,
    kTRPosWrongTerminal = 7,
    kTRPosNotSupported = 8,
};

enum TRPosTag : uint16_t {
    kTagCommand = 0x01,
    kTagTerminal = 0x02,
    kTagErn = 0x03,
    kTagAmount = 0x04,
    kTagFlag = 0x1A,
    kTagCommandEcho = 0x81,
    kTagAnswerTerminal = 0x82,
    kTagAnswerErn = 0x83,
    kTagAnswerAmount = 0x84,
    kTagDayMonth = 0x8D,
    kTagHourMinute = 0x8E,
    kTagAnswerCode = 0x9B,
    kTagSlip = 0x9C,
    kTagMessage = 0xA0,
    kTagApproval = 0xA1,
};

constexpr uint64_t kTRPosMaxErn = 9999999999ULL;
constexpr uint64_t kTRPosMaxAmount = 999999999999ULL;
constexpr unsigned kTRPosMaxTerminal = 99;
constexpr unsigned kTRPosMaxFlag = 15;
constexpr size_t kTRPosBufferSize = 65536;
// The text of an answer code the server does not know, and of an answer to another request.
constexpr char kTRPosUnknownAnswer[] = "Неизвестный ответ";

// What an answer carries that the server reads; the other known tags are checked for their
// lengths and skipped.
struct TRPosAnswer {
    std::string command;
    unsigned terminal = 0;
    bool hasTerminal = false;
    uint64_t ern = 0;
    uint64_t amount = 0;
    bool hasErn = false, hasAmount = false;
    int day = 0, month = 0, hour = 0, minute = 0;
    bool hasDate = false, hasTime = false;
    std::string code;      // two characters, or empty
    std::string message;   // at most 40 characters
    char approval = 0;     // 'Y', 'N' or 0 when absent
    std::string slip;
    bool hasSlip = false;
};

// The request message, or an error (kTRPosBadLength, kTRPosBadValue) in `error`.
std::string BuildTRPosRequest(const std::string& command, unsigned terminal, uint64_t ern, unsigned flag,
                              uint64_t amount, int& error);
// Parses an answer body (without its length); kTRPosOk, kTRPosBadTagLength or
// kTRPosWrongTerminal.
int ParseTRPosAnswer(const std::string& body, unsigned terminal, TRPosAnswer& answer);

// Whether the answer is the one to the request of this ERN and amount (minor units; 0: the
// request carried none, and an amount in the answer is not the request's): a receipt number or
// amount that the answer gives and that differs makes it another request's answer.
bool TRPosAnswerFits(const TRPosAnswer& answer, uint64_t ern, uint64_t amount);

// The approval rule: flag 'Y' approves, 'N' refuses; without the flag the codes "00", "Y1" and
// "Y3" approve. timedOut: the code was "TT". text: the message, or the code's own text.
bool CheckTRPosAnswer(const TRPosAnswer& answer, bool& timedOut, std::string& text);

class CTRPos final : public CClientSocket {
public:
    CTRPos(uint8_t terminal, int timeoutSeconds);
    ~CTRPos() override;

    // One request and its answer: a TRPosError.
    int Exchange(const std::string& request, TRPosAnswer& answer);
    // The last Exchange put its request (or a part of it) on the line.
    bool RequestSent() const { return m_sent; }

    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;
    void OnError(const char* text) override;

    const uint8_t terminal;
    const int timeoutSeconds;

private:
    bool m_sent = false;   // the exchanging thread's own
    std::mutex m_lock;     // guards everything below
    std::condition_variable m_done;
    bool m_waiting = false;
    bool m_complete = false;
    bool m_closed = false;
    bool m_haveLength = false;
    std::string m_head;
    size_t m_expected = 0;
    std::string m_body;
};
