#pragma once
// The CAS CL5000 scale link (CCasCL5000): one framed request and one framed answer at a time,
// the same over a serial port and over TCP.
//
// A frame is two command letters (operation, data kind), four zero bytes, ',', the data length
// (16 bits, little-endian, at most 512), ':', the data, ':', the checksum (sum of bytes 2 to
// 10+n) and CR. The scale answers a write with "done" ('G' and the kind, 4 data bytes) or
// "refused" ('N' and the kind, its error code in data byte 4), and a read with a data frame ('W'
// and the kind). The protocol has no sequence numbers, so the receiver takes bytes only while a
// request waits (see devkit::CAnswerGate).
#include <cstdint>
#include <string>
#include <string_view>

#include "server/devkit/answer_gate.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/dual_link.h"

// Results of the link; codes 2 to 251 are the scale's own, from refused answers.
enum CasResult : int {
    kCasOk = 0,
    kCasWrongAnswer = 1,
    kCasBadParameter = 82,
    kCasNoSuchData = 98,
    kCasEndOfData = 99,
    kCasBusy = 252,
    kCasClosed = 253,
    kCasSendFailed = 254,
    kCasNoAnswer = 255,
};

// Operation letters and data kinds.
enum CasLetter : char {
    kCasWrite = 'W',
    kCasRead = 'R',
    kCasDone = 'G',
    kCasRefused = 'N',
    kCasGoods = 'L',
    kCasParameter = 'P',
    kCasBarcode = 'B',
    kCasShop = 'S',
    kCasVersion = 'V',
};

constexpr size_t kCasMaxData = 512;
constexpr size_t kCasFrameOverhead = 13;
constexpr size_t kCasReceiveLimit = 590;
constexpr size_t kCasDoneSize = 17;
constexpr size_t kCasRefusedSize = 18;

// Goods record fields.
constexpr size_t kCasNameWidth = 40;
constexpr size_t kCasExtraWidth = 300;
constexpr size_t kCasRecordSize = 147;
// Barcode-format record: number, format byte, a 31-byte text (30 characters and a zero).
constexpr size_t kCasBarcodeTextWidth = 30;
constexpr size_t kCasBarcodeDataSize = 36;
// Shop texts record: number, name, telephone, address.
constexpr size_t kCasShopNameWidth = 26;
constexpr size_t kCasShopPhoneWidth = 20;
constexpr size_t kCasShopAddressWidth = 80;
constexpr size_t kCasShopDataSize = 4 + kCasShopNameWidth + kCasShopPhoneWidth + kCasShopAddressWidth;

// A whole frame around `data`.
std::string CasFrame(char operation, char kind, std::string_view data);

// The receiver's framing: bytes are checked as they come (',' at 6, ':' at 9, the length, then
// ':', checksum and CR); any failed test drops the frame and the rest of its chunk.
class CCasFrameReader {
public:
    // Takes one chunk; true when a complete, good frame is in Frame() (the rest is dropped).
    bool Feed(const char* data, size_t length);
    const std::string& Frame() const { return m_rx; }
    bool Complete() const { return m_complete; }
    void Clear();

private:
    bool Take(char byte);
    std::string m_rx;
    bool m_complete = false;
};

// A goods record as the scale takes it.
struct CasPlu {
    uint32_t number = 0;    // npp
    uint8_t kind = 1;       // 2 for piece goods
    std::string name1, name2, extra;
    uint32_t code = 0;
    uint32_t price = 0;
    uint32_t shelfLife = 0;
};

std::string CasPluRecord(const CasPlu& plu);

class CCasCL5000 : public devkit::CDualLink {
public:
    // port: the device's own serial port (see devkit::CDualLink).
    CCasCL5000(Kind kind, CSerial& port);
    ~CCasCL5000() override;

    // One request and its answer. answer gets the whole answer frame when it fits `limit`
    // (else it stays empty); the result is 0, 252, 253, 254 or 255.
    int Exchange(char operation, char kind, std::string_view data, std::string* answer, size_t limit);
    // The scale answered the last request that went out (any thread).
    bool Answered() const { return m_answers.Answered(); }
    // Exchange, then the answer judged as "done" (0), "refused" (its code) or anything else (1).
    int Command(char operation, char kind, std::string_view data, size_t limit);

    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;

    int WritePlu(const CasPlu& plu);
    int WriteBarcodeFormat(uint32_t record, uint8_t format, const std::string& text);
    int ReadBarcodeFormat(uint32_t record, uint8_t& format, std::string& text);
    int ClearBarcodeFormat(uint32_t record);

    // A refused answer's code (1 when it carries none).
    static int RefusedCode(const std::string& answer);
    static bool Is(const std::string& answer, size_t size, char operation, char kind);

protected:
    devkit::CAnswerGate m_gate{"cascl5000.settle", std::chrono::milliseconds(1000)};

private:
    int Ask(char operation, char kind, std::string_view data, std::string* answer, size_t limit);

    CCasFrameReader m_reader;  // under the gate's lock
    int m_result = 0;          // under the gate's lock
    devkit::CAnswerRecord m_answers;
};
