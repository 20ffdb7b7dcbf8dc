#pragma once
// The Felix-FB fiscal printer link (CAtol).
//
// The host sends ENQ until the printer acknowledges (ACK), then its frame (STX, the access
// password, the command with DLE before every data DLE or ETX, ETX, XOR check); the printer
// acknowledges the frame and the host ends its turn with EOT. The printer then sends ENQ, the
// host answers ACK, the printer sends its answer frame (same stuffing and check), the host
// acknowledges it and the printer's EOT ends the exchange. An answer beginning with 'U' carries
// a result code in its second byte.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

enum AtolControl : uint8_t {
    kAtolStx = 0x02, kAtolEtx = 0x03, kAtolEot = 0x04, kAtolEnq = 0x05, kAtolAck = 0x06, kAtolDle = 0x10,
    kAtolNak = 0x15,
};

enum AtolCommand : uint8_t {
    kAtolCashDrawer = 0x80,
    kAtolReadRegister = 0x91,
    kAtolPayment = 0x99,
    kAtolDisplay = '.',
    kAtolGetStatus = '?',
    kAtolCashOut = 'O',
    kAtolCashIn = 'I',
    kAtolDiscount = 'C',
    kAtolState = 'E',
    kAtolLeaveMode = 'H',
    kAtolCloseReceipt = 'J',
    kAtolSetTime = 'K',
    kAtolPrintText = 'L',
    kAtolSale = 'R',
    kAtolEnterMode = 'V',
    kAtolReturn = 'W',
    kAtolCancel = 'Y',
    kAtolZReport = 'Z',
    kAtolSetDate = 'd',
    kAtolXReport = 'g',
};

// Result codes the link and the device class make themselves.
enum AtolResult : int {
    kAtolNoPaperReport = 252,
    kAtolReportBroken = 253,
    kAtolUnknownAnswer = 254,
    kAtolNoLink = 255,
    kAtolWrongMode = 102,
    kAtolBadAmount = 8,
};

// Time-outs and limits, by name (common/timeouts.h).
inline constexpr const char* kAtolEnqWait = "felixfb.enq";          // 500 ms per ENQ
inline constexpr const char* kAtolAnswerWait = "felixfb.answer";    // 3000 ms
inline constexpr const char* kAtolPollPause = "felixfb.poll";       // 500 ms between report polls
inline constexpr const char* kAtolReportWait = "felixfb.report";    // 120000 ms for a whole report

// The access password as two BCD bytes (its first four digits); amounts and registers as
// packed BCD, most significant first.
std::string AtolBcd(uint64_t value, size_t bytes);
uint64_t AtolBcdValue(std::string_view bytes);

// The link of a printer on a serial port. The port belongs to the final device class, which
// declares it as its last member (see CSFelixFB): it stops before anything it calls into goes.
class CAtol : public ISerialEvents {
public:
    static constexpr size_t kMaxCommand = 200;
    static constexpr size_t kMaxFrame = 240;
    static constexpr int kEnqTries = 10;

    // port: the owner's port, only bound here; password: the access password.
    CAtol(CSerial& port, long password);

    void OnReceive(const char* data, size_t length) override;

    // One command; returns (and keeps) the result code.
    int Exchange(const std::string& command);
    // A command with a flags byte after its code: checked (0x01), then done (0x00) when the
    // check gave 0.
    int CheckThenExecute(uint8_t code, const std::string& rest);
    int GetStatus();
    int EnterMode(uint8_t mode, long password);
    int PrintText(std::string_view text);
    int Payment(uint8_t type, uint64_t amount);
    static const char* ResultText(int code);

    int Result() const;
    void SetResult(int code);
    std::string Answer() const;

    // From the last status answer.
    std::string factoryText;   // 8 digits
    std::string dateText;      // 20YYMMDD
    std::string timeText;      // hhmmss
    uint8_t cashier = 0;
    uint8_t statusMode = 0;
    uint8_t statusSubmode = 0;
    int receiptNumber = 0;
    uint8_t receiptState = 0;
    CSerial& port;

private:
    void Assemble(const char* data, size_t length);
    bool FrameComplete(std::string& payload) const;

    std::string m_password;    // 2 bytes
    mutable std::mutex m_mutex;
    devkit::CDeviceEvent m_done{true};
    devkit::CDeviceEvent m_acked{true};
    std::string m_frame;
    std::string m_answer;
    int m_result = 0;
    bool m_invited = false;    // the host answered the printer's ENQ: its answer may come
};
