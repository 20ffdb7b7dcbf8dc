#pragma once
// The Spark-617TF fiscal printer link (CSpark).
//
// Commands go as STX, text, ETX and an XOR check; the printer acknowledges with ACK (or EOT),
// answers with a frame of the same kind, or asks for attention with ENQ and a status frame.
// The host then runs a status dialogue (ENQ: status A and B; DC1: status C; 0x1A: the error
// status) to wait out a busy printer, clear pending conditions and fetch its error code.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

enum SparkControl : uint8_t {
    kSpStx = 0x02, kSpEtx = 0x03, kSpEot = 0x04, kSpEnq = 0x05, kSpAck = 0x06, kSpDc1 = 0x11, kSpNak = 0x15,
    kSpErrorStatus = 0x1A,
};

// Results of the link.
enum SparkResult : int {
    kSpNoAnswer = -1,
    kSpCommandError = -2,
    kSpMemoryError = -3,
    kSpTimeExhausted = 86,
};

// Time-outs and limits, by name (common/timeouts.h).
inline constexpr const char* kSpAnswer = "spark.answer";        // 8000 ms for an acknowledgement or answer
inline constexpr const char* kSpQuiet = "spark.quiet";          // 4000 ms of quiet starts a status dialogue
inline constexpr const char* kSpPause = "spark.pause";          // 1000 ms between polls
inline constexpr const char* kSpExchange = "spark.exchange";    // 60000 ms: an exchange never takes longer
inline constexpr const char* kSpResends = "spark.resends";      // 10 sendings of one command

// The information block ("S1").
struct SparkInfo {
    std::string factoryNumber;
    std::string date;  // 20YYMMDD
    std::string time;  // hhmmss
    int receiptNumber = 0;
    int cashier = 0;
};

class CSpark : public ISerialEvents {
public:
    static constexpr size_t kMaxCommand = 254;
    static constexpr size_t kMaxFrame = 250;

    CSpark(CSerial& port, int deviceNumber, int accessPassword);

    void OnReceive(const char* data, size_t length) override;

    int Send(std::string_view command);
    int Poll();
    int Exchange(std::string_view command);
    int ReadInfo();
    // The error status (0x1A); 0 or -1. Fills A, B, C, the error code and the open-document digit.
    int ErrorStatus(int& code, int& openDocument);
    int Pay(bool isReturn, int penny, double cheque, double credit, double card, double cash);
    int CashInOut(double amount, int penny);

    static const char* ErrorText(int code);
    // Server text (1251) in the printer's character table.
    static std::string DeviceText(std::string_view text);
    static uint8_t Check(std::string_view bytes);
    static long long Hundredths(double amount, int penny);
    static std::string ParseFactoryNumber(std::string_view field);

    SparkInfo Info() const;
    uint8_t StatusC() const;

    CSerial& port;
    const int accessPassword;
    const int deviceNumber;

private:
    bool Write(std::string_view bytes);
    void WriteByte(uint8_t b) { Write(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
    bool WaitDone();
    void Pause();
    int StatusPass(bool& busy, bool& endsExchange, std::chrono::steady_clock::time_point deadline);

    mutable std::mutex m_mutex;
    devkit::CDeviceEvent m_done{true};
    devkit::CDeviceEvent m_status{true};
    std::atomic<bool> m_heard{false};
    std::string m_frame;   // the outgoing frame
    std::string m_answer;  // the last answer frame, STX to ETX
    std::string m_rx;
    uint8_t m_a = 0, m_b = 0, m_c = 0;
    bool m_statusSeen = false, m_lateAck = false;
    SparkInfo m_info;
};
