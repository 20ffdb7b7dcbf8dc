#pragma once
// The Orion-200F register link (C1C).
//
// On-Line the server polls after every 300 ms of silence with [17 0A number 73 19 sum16]; the
// register sends its events ([18 letter data 19 sum16], the length fixed by the letter) and each
// is answered at once ([17 0A number answer 19 sum16]) from the hook of its letter. Off-Line the
// server sends commands [02 n+5 number command sum8] and the register answers [03 L ... sum8],
// echoing the command's letter with a result byte.
//
// On-Line messages are handled on the port thread with the hooks' SQL work; Off-Line commands run
// on a command thread and wait for the port thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/transport/serial.h"

constexpr uint8_t kOrionCommand = 0x02, kOrionAnswer = 0x03, kOrionAnswerStart = 0x17, kOrionMessage = 0x18,
                  kOrionEnd = 0x19, kOrionStation = 0x0A, kOrionPoll = 's';
constexpr size_t kOrionMaxBuffer = 250;

// Results.
enum OrionResult : int { kOrionOk = 0, kOrionFailed = 3, kOrionNotOffline = 252, kOrionBadEcho = 254,
                         kOrionNoAnswer = 255 };

// Length of an On-Line message by its letter; 0 for a letter the register does not send.
size_t OrionMessageLength(uint8_t letter);
// 16-bit sum of the bytes, low byte first.
std::string OrionSum16(std::string_view bytes);

// What a goods look-up answers.
struct OrionGoods {
    std::string name;          // at most 40
    int32_t price = 0;
    uint8_t department = 0;
};

class C1C : public ISerialEvents {
public:
    C1C(CSerial& port, uint32_t netNumber, bool online);
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // Off-Line command; the result and the answer frame (whole).
    int Request(std::string_view command, std::string* answer = nullptr);
    // On-Line answer frame.
    void SendMessage(std::string_view answer);

    // On-Line hooks (port thread).
    virtual int FindPlu(const std::string&, OrionGoods&, const double*, bool) { return 1; }
    virtual int OnClientRequest(uint8_t, const std::string&, int&) { return 0; }
    virtual int OnFreeSale(int32_t, int32_t, uint8_t) { return 0; }
    virtual int OnReceiptClose(int32_t) { return 0; }
    virtual int OnDiscount(bool, int32_t, bool) { return 0; }
    virtual int OnCancel(bool) { return 0; }
    virtual int OnCashInOut(int32_t) { return 0; }
    virtual int OnPayment(uint8_t, int32_t, uint16_t) { return 0; }

    const uint32_t netNumber;
    const bool online;
    CSerial& port;

private:
    void ReceiveAnswer(const char* data, size_t length);
    void ReceiveMessages(const char* data, size_t length);
    void DispatchMessage(std::string_view m);
    std::string Address() const;

    std::mutex m_lock;
    std::condition_variable m_answered;
    std::mutex m_requestLock;   // one Off-Line command at a time
    std::string m_rx;
    bool m_answerIn = true;     // the answer signal
    bool m_answerBad = false;
    int m_idle = 0;
};
