#pragma once
// The Massa-K VP-15T scale link (CMassa) on a serial line. A request is a command byte and, for
// most, a data block written after the command's answer; every write is answered with a fixed
// number of bytes. A one-byte answer is good when it is 77, 01 or 10; a longer one ends with 10.
// Numbers are little-endian; texts OEM, zero-padded.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/answer_record.h"
#include "server/transport/serial.h"

enum MassaResult : int {
    kMassaOk = 0,
    kMassaNoAnswer = 1,
    kMassaBadAnswer = 2,
    kMassaCodeTooBig = 3,
    kMassaPriceTooBig = 4,
    kMassaUnknown = 255,
};

enum MassaCommand : uint8_t {
    kMassaLinkCheck = 0xA5,
    kMassaReadFormat = 0x02,
    kMassaWriteFormat = 0x01,
    kMassaReadSettings = 0x0B,
    kMassaWriteSettings = 0x0A,
    kMassaSelect = 0x05,
    kMassaReadTotal = 0x06,
    kMassaGoodsRecord = 0x21,
    kMassaTotalRecord = 0x20,
};

constexpr size_t kMassaReceiveLimit = 200;
constexpr size_t kMassaGoodsSize = 62;
constexpr size_t kMassaSettingsSize = 106;
constexpr size_t kMassaNameWidth = 24;
constexpr size_t kMassaLineWidth = 48;
constexpr uint32_t kMassaMaxValue = 999999;

// Texts in code page 1251.
struct MassaPlu {
    uint16_t npp = 0;
    bool piece = false;
    uint8_t department = 0;
    uint32_t code = 0;
    uint32_t price = 0;
    std::string shelfText;  // "%d" of the days, or the date YYYYMMDD
    std::string name1, name2;
};

struct MassaSettings {
    uint8_t weighedDepartment = 0, pieceDepartment = 0, barcodeFormat = 0;
    bool printDate = false, printPrice = false, printMark = false;
    std::string markCode;                  // 4
    std::string advert1, advert2, header1, header2;  // 24 each
};

std::string MassaGoodsRecord(const MassaPlu& plu);
std::string MassaSettingsRecord(const MassaSettings& s);
MassaSettings ParseMassaSettings(std::string_view record);

class CMassa : public ISerialEvents {
public:
    explicit CMassa(CSerial& port) : m_port(port) {}

    // Up to ten link checks; false (result 1) when none is answered.
    bool CheckLink();
    // One write and its answer of `expected` bytes; the answer goes to `answer`.
    bool Request(std::string_view bytes, size_t expected, std::string* answer = nullptr);
    bool WritePlu(const MassaPlu& plu);
    bool WriteLine(uint16_t npp, uint8_t line, const std::string& text);
    bool WriteSettings(const MassaSettings& settings);
    bool WriteLabelFormat(char letter, uint8_t length);
    // "%c\t%u" of the label format letter and length; empty on failure.
    std::string ReadLabelFormat();
    bool ReadSettings(MassaSettings& settings);
    // The sales total of a goods item in grams (or thousandths of a piece).
    bool ReadTotal(uint16_t npp, uint32_t& total);

    void OnReceive(const char* data, size_t length) override;
    // The scale answered the last request (any thread).
    bool Answered() const { return m_answers.Answered(); }

    int result = kMassaOk;

private:
    bool Select(uint16_t npp, uint8_t sub);

    CSerial& m_port;
    std::mutex m_lock;
    std::condition_variable m_done;
    std::string m_rx;         // under m_lock
    size_t m_expected = 0;    // under m_lock; 0 when nothing is awaited
    bool m_complete = false;  // under m_lock
    int m_answerResult = 0;   // under m_lock
    devkit::CAnswerRecord m_answers;
};
