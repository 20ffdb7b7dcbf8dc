#pragma once
// The Shtrih-FR-F fiscal printer link (CShtrihFR).
//
// The host announces a command with ENQ; the printer answers NAK when it is ready to take one,
// and the host then sends the command frame (STX, LEN, message, LRC). The printer acknowledges
// the frame and sends its answer frame, which the host acknowledges. A command message is
// code, password (4 bytes, none for 0x6B) and data; an answer message is code, error byte and
// data. Numbers are little-endian. One exchange is in flight at a time; a pending exchange is
// announced again after every second of silence, and a frame whose code is not the pending
// command's (a late answer) is acknowledged and dropped.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

enum ShtrihControl : uint8_t { kShtrihStx = 0x02, kShtrihEnq = 0x05, kShtrihAck = 0x06, kShtrihNak = 0x15 };

enum ShtrihCommand : uint8_t {
    kShtrihShortStatus = 0x10,
    kShtrihStatus = 0x11,
    kShtrihPrintString = 0x17,
    kShtrihReadRegister = 0x1A,
    kShtrihSetTime = 0x21,
    kShtrihSetDate = 0x22,
    kShtrihConfirmDate = 0x23,
    kShtrihOpenDrawer = 0x28,
    kShtrihXReport = 0x40,
    kShtrihZReport = 0x41,
    kShtrihXReportType1 = 0x42,
    kShtrihCashIn = 0x50,
    kShtrihCashOut = 0x51,
    kShtrihErrorText = 0x6B,
    kShtrihSale = 0x80,
    kShtrihReturn = 0x82,
    kShtrihCloseReceipt = 0x85,
    kShtrihDiscount = 0x86,
    kShtrihMarkup = 0x87,
    kShtrihAnnul = 0x88,
    kShtrihSubtotal = 0x89,
    kShtrihRepeat = 0x8C,
    kShtrihOpenReceipt = 0x8D,
    kShtrihContinuePrint = 0xB0,
};

// Error bytes the link itself reacts to.
enum ShtrihDeviceError : int {
    kShtrihStillPrinting = 0x50,
    kShtrihWaitingContinue = 0x58,
};

// Time-outs and limits, by name (common/timeouts.h).
inline constexpr const char* kShtrihAnswerWait = "shtrihfr.answer";      // 10000 ms
inline constexpr const char* kShtrihSilence = "shtrihfr.silence";        // 1000 ms, ENQ again
inline constexpr const char* kShtrihPrintWait = "shtrihfr.print_wait";   // 60000 ms, recovery and print waits

// The link of a printer on a serial port. The port belongs to the final device class, which
// declares it as its last member (see CSShtrihFR): it stops before anything it calls into goes.
class CShtrihFR : public ISerialEvents {
public:
    static constexpr size_t kMaxMessage = 255;
    static constexpr int kNakLimit = 10;
    // Result codes of the link and the device class.
    static constexpr int kResultCloseShift = 507;
    static constexpr int kResultShiftClosed = 508;
    static constexpr int kResultDayOver = 509;
    static constexpr int kResultRefused = 510;
    static constexpr int kResultNoLink = 511;
    // Modes and submodes the device class acts on.
    static constexpr uint8_t kModeDayOver = 3;
    static constexpr uint8_t kModeShiftClosed = 4;
    static constexpr uint8_t kModeConfirmDate = 6;
    static constexpr uint8_t kSubmodeContinue = 3;

    // port: the owner's port, only bound here; password: the row's compsw.
    CShtrihFR(CSerial& port, long password);
    // A pending exchange is announced again after this long without a byte.
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;
    // The recovery saw submode 1 or 2 (paper out); the command is sent again after it.
    virtual void OnStalled() {}

    // Puts a command in the send buffer (password -1: the stored one) and announces it.
    void Send(uint8_t code, long password, std::string_view data = {});
    void SendEnq();
    int WaitAnswer();
    // WaitAnswer with the recovery of a command the device could not take yet.
    int Execute();

    int GetStatus(long password);
    int GetShortStatus(long password);
    int ContinuePrint();
    int PrintString(long password, uint8_t flags, std::string_view text);
    int CashInOut(long password, int penny, double amount);
    // Text of a result code; 1 to 255 are read from the device.
    std::string ResultText(int code);
    // Repeats the short status (and continue-print on submode 3) until submode 0, within the
    // print wait; false with the result code of a failed step, or 0x50 when the time ran out.
    bool WaitPrinted(long password);

    int Result() const;
    void SetResult(int code);
    // The last good answer's message (code, error byte, data).
    std::string Answer() const;
    long Password() const { return m_password; }

    // Device state from the last status answers.
    std::string factoryNumber;  // 8 characters
    std::string dateText;       // YYYYMMDD
    std::string timeText;       // hhmmss
    uint8_t operatorNumber = 0;
    int documentNumber = 0;
    int lastShift = 0;
    uint16_t flags = 0;
    uint8_t deviceMode = 0;
    uint8_t submode = 0;
    CSerial& port;

private:
    void ReadShortStatus(const std::string& answer);
    void Finish(int result);
    void SendPending();

    const long m_password;
    mutable std::mutex m_mutex;  // buffers and result between the command and port threads
    devkit::CDeviceEvent m_answered{true};
    std::string m_send;          // code, password, data; empty when nothing is pending
    std::string m_lastCommand;   // the last command put in the send buffer, for the recovery
    std::string m_answer;
    std::string m_rx;
    int m_result = 0;
    int m_naks = 0;
};
