#pragma once
// The Lanecom payment terminal's link: the server is a TCP client of the terminal and every
// payment opens its own connection, sends one request and waits for one answer.
//
// Both directions carry a 16-bit big-endian length that counts itself and the text.
// Request text: "<request id>\t<terminal>\t<T>\t000\t<amount>\t" (the amount with two decimals
// under the penny flag, whole otherwise). Answer: the length, a status byte (non-zero: the
// terminal failed, 100 + status), then tab-separated fields: request id, terminal number, A, B,
// answer code (0 approves), message in code page 866.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/client_socket.h"

// The exchange's own outcomes (lastError of the device).
enum LanecomResult : int {
    kLanecomDone = 0,
    kLanecomLinkLost = 1,
    kLanecomOverflow = 2,
    kLanecomBadData = 3,
    kLanecomLinkError = 4,
    kLanecomBusy = 5,
    kLanecomTimeout = 6,
    kLanecomNotSupported = 7,
    kLanecomStatusBase = 100,   // + the answer's status byte
};

// The answer code that stays when the fields of an answer did not reach it.
constexpr int kLanecomNoAnswerCode = 998;

// The fields of one answer.
struct LanecomAnswer {
    int a = 0;
    int b = 0;
    int code = 0;
    std::string message;   // code page 1251, at most 250 characters, one line
};

// Parses a whole answer message (length field included). Returns the result it sets:
// kLanecomDone or kLanecomStatusBase + status; -1 when the message is ignored (too short, or its
// request id or terminal number is not the pending one, or a field is oversized). `answer`
// keeps code kLanecomNoAnswerCode when the fields end before the answer code.
int ParseLanecomAnswer(const std::string& message, int64_t requestId, unsigned terminal, LanecomAnswer& answer);
// The request message for one sale.
std::string BuildLanecomRequest(int64_t requestId, unsigned terminal, int timeoutSeconds, double amount,
                                bool penny);

class CLanecom final : public CClientSocket {
public:

    CLanecom(uint8_t terminal, int timeoutSeconds);
    ~CLanecom() override;

    // One sale of `amount`: a LanecomResult (or kLanecomStatusBase + status). The answer's
    // fields are in `answer` when the exchange completed (and, where the terminal's fields
    // were read before a time-out, as far as they went).
    int Exchange(double amount, bool penny, LanecomAnswer& answer);

    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;
    void OnError(const char* text) override;

    const uint8_t terminal;
    const int timeoutSeconds;

private:
    void Finish(int result);

    std::mutex m_lock;   // guards everything below
    std::condition_variable m_done;
    bool m_busy = false;
    bool m_finished = false;
    int m_result = -1;
    int64_t m_requestId = 0;
    std::string m_input;   // an answer as it arrives, across reads
    LanecomAnswer m_answer;
};
