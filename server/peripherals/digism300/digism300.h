#pragma once
// The DIGI SM-300 scale link (CDigiTCP): records written to and read from the scale's tables over
// TCP, one request and one answer at a time, on a connection made for each operation.
//
// A request is the command (F1 write, F0 read), the table, the record number (8 BCD digits) and,
// for a write, the frame's length minus 2 (16 bits, high byte first) and the record. A write is
// answered with one byte (06 done, E2 no data, E3 memory full, anything else its own code). A read
// is answered with the record: a zero byte, the table, the record number, the length minus 2 and
// the data; a non-zero first byte is the scale's code instead. The answer may come in pieces: it
// is put together by its length before it is judged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/devkit/answer_gate.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/dual_link.h"

// Result codes of an exchange; a single answer byte outside 06, E2 and E3 is its own code.
enum DigiResult : int {
    kDigiOk = 0,
    kDigiClosed = 1,
    kDigiOverflow = 2,
    kDigiBadData = 3,
    kDigiLinkError = 4,
    kDigiBusy = 5,
    kDigiNoData = 6,
    kDigiNoMemory = 7,
    kDigiTimeout = 8,
};

enum DigiByte : uint8_t {
    kDigiWrite = 0xF1,
    kDigiRead = 0xF0,
    kDigiGoods = 0x25,
    kDigiShop = 0x3D,
    kDigiCaption = 0x38,
    kDigiLayout = 0x34,
    kDigiAck = 0x06,
    kDigiNak = 0xE2,
    kDigiFull = 0xE3,
};

constexpr size_t kDigiReceiveLimit = 4096;
constexpr size_t kDigiNameWidth = 27;
constexpr size_t kDigiMessageWidth = 51;
constexpr size_t kDigiMessageCount = 12;
constexpr size_t kDigiShopWidth = 54;
constexpr size_t kDigiCaptionWidth = 20;
constexpr size_t kDigiLayoutSize = 1120;
// The largest values the BCD fields hold.
constexpr uint64_t kDigiMax8 = 99999999;
constexpr uint64_t kDigiMax6 = 999999;
constexpr uint64_t kDigiMax4 = 9999;

// The settings kept in the row's eqInfo: "extra\tprefix\tformat".
struct DigiSettings {
    bool extraInfo = false;
    uint8_t prefix = 0;
    bool format = false;
};
// Fits with the settings read (all 0 without a first TAB, prefix and format 0 without a second);
// Malformed for a field that is no number, Outside for a prefix beyond its two BCD digits or a
// flag beyond 64 bits: the settings are then left as they were.
devkit::Fit ParseDigiSettings(std::string_view eqInfo, DigiSettings& settings);
// What ParseDigiSettings takes, as the log line of a row it refuses says it.
constexpr char kDigiSettingsAllowed[] = "три целых числа через TAB, префикс от 0 до 99";

// A goods record; texts in code page 1251.
struct DigiPlu {
    uint32_t npp = 0;
    uint32_t itemCode = 0;  // before the format's factor
    std::string name1, name2;
    uint32_t price = 0;
    uint32_t shelfDays = 0;
    std::vector<std::string> messages;  // up to 12
};

// Request head: command, table, record number.
std::string DigiHead(uint8_t command, uint8_t table, uint32_t record);
// A write request: head, length, body.
std::string DigiWriteFrame(uint8_t table, uint32_t record, std::string_view body);
std::string DigiPluFrame(const DigiPlu& plu, const DigiSettings& settings);
std::string DigiShopFrame(const std::string& line1, const std::string& line2);
std::string DigiCaptionFrame(uint32_t record, const std::string& text);
std::string DigiLayoutFrame(bool extraInfo);
// The two shop-name lines of a read answer (code page 1251); false when the answer is too short
// for the lengths it gives.
bool DigiShopLines(const std::string& answer, std::string& line1, std::string& line2);

// The receiver: a write's answer is its first byte; a read's is the whole record by its length.
class CDigiAnswerReader {
public:
    void Start(bool record);
    // Takes one chunk; true once the answer is complete (further bytes are dropped).
    bool Feed(const char* data, size_t length);
    bool Complete() const { return m_complete; }
    int Result() const { return m_result; }
    const std::string& Record() const { return m_rx; }

private:
    void Finish(int result);
    bool m_record = false;
    bool m_complete = false;
    int m_result = kDigiOk;
    std::string m_rx;
};

// The result code of a one-byte answer.
int DigiByteResult(uint8_t byte);

class CDigiTCP : public devkit::CDualLink {
public:
    explicit CDigiTCP(CSerial& port);
    ~CDigiTCP() override;

    // The scale listens on 2000 plus the last octet of its address; the given port is kept only
    // when the host does not resolve.
    bool SetTcpPeer(const char* host, int port) override;
    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;

    // One request and its answer; a read's record goes to `record`.
    int Exchange(const std::string& frame, std::string* record = nullptr);
    int WritePlu(const DigiPlu& plu);
    int WriteLabelText(uint32_t record, const std::string& text);
    // Captions 1 to 3, then the layout; stops at the first failure.
    int WriteLabelFormat();

    DigiSettings settings;

protected:
    devkit::CAnswerGate m_gate{"digism300.settle", std::chrono::milliseconds(1000)};

private:
    CDigiAnswerReader m_reader;  // under the gate's lock
    bool m_closed = false;       // under the gate's lock
};
