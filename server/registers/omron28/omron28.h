#pragma once
// The Omron RS28MF register link (COmron28).
//
// The server bids for the line with ENQ and, once the register has acknowledged, sends a
// 128-character request block (STX text ETB|ETX). A write then sends its data blocks in
// transparent mode (DLE STX text DLE ETB|ETX, DLE doubled), each acknowledged, and ends with a
// plain "F200" block; a report request is followed by EOT, after which the register bids itself
// and sends its text blocks (DLE STX ... DLE ETX), each answered ACK or, when refused, BEL. EOT
// from the register ends the conversation. NAKs and silences repeat the last block, at most
// three times; a NAK with nothing to repeat (the bid refused, or nothing under way) is answered
// DLE EOT, which ends the conversation.
//
// The command object stands for the outgoing conversation. A command thread starts it and waits;
// the port thread drives it and runs its hooks. One mutex guards the conversation.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/transport/serial.h"

class COmron28;

// Result codes of a conversation.
enum Omron28Result : int { kOmronOk = 0, kOmronNoAnswer = 1, kOmronRefused = 2, kOmronError = 3, kOmronBadData = 4 };

class IOmron28CommandDispatcher {
public:
    static constexpr size_t kBlock = 128;
    explicit IOmron28CommandDispatcher(COmron28* owner) : owner(owner) {}
    virtual ~IOmron28CommandDispatcher() = default;
    IOmron28CommandDispatcher(const IOmron28CommandDispatcher&) = delete;
    IOmron28CommandDispatcher& operator=(const IOmron28CommandDispatcher&) = delete;
    virtual void Start() = 0;
    virtual void SendNext(bool /*resend*/) {}
    // A text block of the register (from its first byte); false refuses it.
    virtual bool OnAnswer(std::string_view block) = 0;

    COmron28* owner;
    bool requestOnly = false;
    bool acknowledged = false;
    bool dataPending = false;
};

// Writes goods records, two per block.
class COmron28WritePluDispatcher : public IOmron28CommandDispatcher {
public:
    static constexpr size_t kRecord = 57;
    explicit COmron28WritePluDispatcher(COmron28* owner);
    void Start() override;
    void SendNext(bool resend) override;
    bool OnAnswer(std::string_view block) override;
    // The next 57-byte record; false when none is left.
    virtual bool GetNextRecord(std::string& /*record*/) { return false; }

private:
    std::string m_last;
    bool m_lastFinal = false;
};

// The goods sales report.
class COmron28PluReportDispatcher : public IOmron28CommandDispatcher {
public:
    static constexpr size_t kLine = 40;
    COmron28PluReportDispatcher(COmron28* owner, int kind, int option);
    void Start() override;
    bool OnAnswer(std::string_view block) override;
    virtual bool OnReportLine(const std::string& /*code*/, double /*quantity*/, double /*sum*/) { return true; }
    virtual bool OnReportEnd() { return true; }

private:
    const int m_kind, m_option;
};

class COmron28 : public ISerialEvents {
public:
    static constexpr size_t kMaxStored = 140;
    static constexpr size_t kMaxFrame = 200;

    // port: the owner's port, only bound here (it is constructed after this part).
    COmron28(CSerial& port, bool penny);
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    // One block; false when it would not fit a frame (then nothing is sent).
    bool SendBlock(std::string_view text, bool more, bool transparent);
    void SendControl(std::initializer_list<uint8_t> bytes);
    // The digits of a value packed two per byte, right-aligned, most significant first; a field
    // too small for the value stays zero.
    static std::string NumberToPackedBcd(size_t width, uint64_t value);
    // The value of the decimal digits a text starts with; 0 when it starts with none.
    static uint64_t LeadingDigits(std::string_view s);

    virtual std::unique_ptr<IOmron28CommandDispatcher> CreateWritePlu();
    virtual std::unique_ptr<IOmron28CommandDispatcher> CreatePluReport(int kind, int option);

    // Runs a conversation to its end on the calling thread; its result code.
    int Run(std::unique_ptr<IOmron28CommandDispatcher> command);

    CSerial& port;
    const bool penny;

    // Under the lock (port thread while a conversation runs).
    std::string date;   // 20YYMMDD of the last status answer
    std::string time;   // hh:mm
    int result = kOmronOk;

private:
    void OnByte(uint8_t b);
    void OnControl(uint8_t b);
    void OnAck();
    void SendData();
    void Repeat();
    void End();

    std::mutex m_lock;
    std::condition_variable m_ended;
    std::unique_ptr<IOmron28CommandDispatcher> m_current;
    int m_timeouts = 0;
    int m_steps = 0;
    bool m_receiving = false;
    bool m_dle = false;
    std::string m_rx;
    uint64_t m_progress = 0;
};
