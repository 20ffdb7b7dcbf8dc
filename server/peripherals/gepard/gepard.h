#pragma once
// The Gepard fiscal printer link (CGepard).
//
// Frames of fixed length per command: STX, the command letter, the 4-character operator
// password, 0x00, the fields as zero-terminated texts at fixed positions, the 8-bit sum of the
// bytes from the letter on as two hex characters, ETX. Answers are STX, text, two hex check
// characters, ETX; the result code is hex at positions 8-11. A damaged answer is asked for again
// ('I'). The printer may interrupt a command with ENQ and a request frame that the host
// confirms. A whole receipt travels as one 'S' document of 61-byte records.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/device_event.h"
#include "server/transport/serial.h"

enum GepardControl : uint8_t {
    kGpStx = 0x02, kGpEtx = 0x03, kGpEot = 0x04, kGpEnq = 0x05, kGpAck = 0x06, kGpGoOn = 0x01, kGpBell = 0x07,
};

// Result codes the link makes itself.
enum GepardResult : int {
    kGpRequest = 4096,      // the printer sent ENQ
    kGpNoBuffer = 4097,     // no document begun
    kGpWaitFailed = 4098,
    kGpTooManyLines = 4099,
    kGpWriteFailed = 4100,
    kGpNoAnswer = 4351,
    kGpFieldTooLong = 4,    // the printer's own "field too long", for a field the server will not cut
};

// Time-outs and limits, by name (common/timeouts.h).
inline constexpr const char* kGpQuiet = "gepard.quiet";      // 10000 ms: two quiet periods end a command
inline constexpr const char* kGpAnswer = "gepard.answer";    // 120000 ms: a command never waits longer
inline constexpr const char* kGpRepeats = "gepard.repeats";  // 10 repeat requests per command

class CGepard : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 300;
    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kRecordSize = 61;
    static constexpr int kLineRecordLimit = 300;
    static constexpr int kRecordRoom = 491;  // records the 30000-byte document holds
    static constexpr size_t kTextWidth = 40;

    CGepard(CSerial& port, const std::string& password);

    void OnReceive(const char* data, size_t length) override;

    // The printer's request during a command (four bytes); true lets it go on.
    virtual bool ConfirmRequest(const uint8_t request[4]);

    // Fills in STX, the check and ETX of a frame of its final length, sends it and waits for the
    // answer; returns (and keeps) the result code.
    int Send(std::string frame);
    // A zero-filled frame of a command letter and length with the password in place.
    std::string CommandFrame(char letter, size_t length) const;
    static void Put(std::string& frame, size_t pos, std::string_view text);

    int ReadSetting(int item, std::string& text);
    int ReadHeader(std::string texts[4]);
    int ReadFactoryNumber(std::string& number);
    int ReadDateTime(unsigned* day, unsigned* month, int* year, unsigned* hour, unsigned* minute);
    int SetDateTime(unsigned day, unsigned month, int year, unsigned hour, unsigned minute);
    // The feature level from the device text ('E').
    int ReadFeatureLevel(int& level);
    int Report(char kind);
    int Finish();
    int Simple(char letter, size_t length);

    // The receipt document.
    int BeginDocument(char kind, const std::string& operatorPassword);
    // text in the printer's code page.
    int AddLine(unsigned type, unsigned flags, unsigned attribute, unsigned number, std::string_view text);
    int AddText(std::string_view oemText);
    int AddItem(unsigned department, bool discount, double amount, double quantity, double price);
    int CloseDocument(char kind, bool newStyle, double a, double b, double c, double d, double e, double cash);
    bool HasDocument() const { return m_hasDocument; }
    int Records() const { return m_records; }
    const std::string& Document() const { return m_document; }

    int Result() const;
    void SetResult(int code);
    std::string LastAnswer() const;

    static unsigned HexByte(std::string_view s, size_t pos);
    static std::string CheckText(std::string_view bytes);
    static std::string Amount(double value, int decimals = 2);
    // What an item record holds: a department of two digits, an amount written in 11 characters.
    static bool ItemFits(unsigned department, double amount);
    // What the clock command holds: two digits of day, month, hour and minute, four of the year.
    static bool ClockFits(unsigned day, unsigned month, int year, unsigned hour, unsigned minute);

    CSerial& port;

private:
    bool Write(std::string_view bytes);
    int Wait();
    void DropDocument();

    const std::string m_password;  // 4 bytes, zero-padded
    mutable std::mutex m_mutex;
    devkit::CDeviceEvent m_answered{true};
    std::atomic<bool> m_heard{false};
    std::string m_rx;
    std::string m_lastAnswer;
    int m_result = 0;
    int m_repeats = 0;

    bool m_hasDocument = false;
    std::string m_document;
    int m_records = 0;
    unsigned m_lineNumber = 0;
};
