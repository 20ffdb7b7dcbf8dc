#pragma once
// The Felix-RF fiscal printer link (CFelixRF).
//
// A text protocol with a hardware handshake: for every command the host raises DTR and waits for
// the printer's DSR, sends STX, the 4-character data password, '>', the command text (two-digit
// number, FS, then each field followed by FS), ETX and the 16-bit sum of the frame as four hex
// characters (low byte first). The printer answers with a frame of the same kind carrying its
// status word, result code and answer fields. While no answer comes the host asks for the
// status (DLE '0'): a busy printer is waited for, an idle one gets the command again once no
// answer has followed its status for another answer wait.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

enum FelixRfControl : uint8_t { kRfStx = 0x02, kRfEtx = 0x03, kRfDle = 0x10, kRfDc1 = 0x11, kRfFs = 0x1C };

// Result codes the link makes itself, and the ones it acts on.
enum FelixRfResult : int {
    kRfBadCheck = 4,
    kRfPrintTimeout = 22,
    kRfNoAnswer = 33,
    kRfRepeatDate = 57,
};

// Status word bits.
constexpr uint16_t kRfShiftOpen = 0x0800;
constexpr uint16_t kRfStateMask = 0x7000;
constexpr uint16_t kRfIdleLimit = 0x1000;  // above: the printer is busy

// Time-outs and limits, by name (common/timeouts.h).
inline constexpr const char* kRfDsrWait = "felixrf.dsr";          // 3000 ms
inline constexpr const char* kRfAnswerWait = "felixrf.answer";    // 3000 ms
inline constexpr const char* kRfStatusWait = "felixrf.status";    // 3000 ms
inline constexpr const char* kRfSettle = "felixrf.settle";        // 100 ms after an answer
inline constexpr const char* kRfBusyWait = "felixrf.busy";        // 60000 ms for a busy printer

// The link of a printer on a serial port. The port belongs to the final device class, which
// declares it as its last member (see CSFelixRF): it stops before anything it calls into goes.
class CFelixRF : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 250;
    static constexpr int kResendLimit = 10;

    // port: the owner's port, only bound here (the owner leaves DTR to the link, see
    // CSFelixRF); compsw: the data password.
    CFelixRF(CSerial& port, const std::string& compsw);

    void OnReceive(const char* data, size_t length) override;
    void OnDSR(int state) override;

    // Sends one command text and returns (and keeps) the result code.
    int Command(const std::string& text);
    // The command text of a number and its fields.
    static std::string CommandText(int number, const std::vector<std::string>& fields);
    int Payment(int kind, const std::string& text, double amount, double* first = nullptr,
                double* second = nullptr);
    static const char* ResultText(int code);

    int Result() const;
    void SetResult(int code);
    uint16_t StatusWord() const;
    // The answer fields of the last command answer.
    std::vector<std::string> AnswerFields() const;
    std::string AnswerData() const;

    CSerial& port;

private:
    bool RaiseDtrAndWait();
    bool SendFrame(const std::string& frame);
    void ReadFrame(bool command);

    const std::string m_password;  // 4 characters
    mutable std::mutex m_mutex;
    devkit::CDeviceEvent m_answered{true};
    devkit::CDeviceEvent m_dsr{false};  // follows DSR, which is low while DTR is
    devkit::CDeviceEvent m_status{true};
    std::string m_rx;
    std::string m_answerData;
    uint16_t m_statusWord = 0;
    int m_result = 0;
};
