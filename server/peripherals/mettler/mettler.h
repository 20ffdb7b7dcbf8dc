#pragma once
// The Mettler Toledo scale link (CMettler): records written to and read from the scale over TCP
// on port 3001, one request and its answer at a time, on a connection made on demand.
//
// A request is 02, a head with the data length, the record code and the operation (0 write,
// 2 read, 8 clear), the data and a CRC-16/XMODEM over all but the first byte, high byte first.
// The scale answers a write with the single byte 06, a read with a frame 66 02, n, ... of n + 10
// bytes whose data are the n - 8 bytes from byte 16. The answer may come in pieces: it is put
// together by its length before it is judged.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/devkit/answer_gate.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/dual_link.h"

enum MettlerResult : int {
    kMettlerOk = 0,
    kMettlerClosed = 1,
    kMettlerOverflow = 2,
    kMettlerBadData = 3,
    kMettlerLinkError = 4,
    kMettlerBusy = 5,
    kMettlerTimeout = 6,
    kMettlerBadCrc = 7,
};

enum MettlerOperation : uint8_t { kMettlerWrite = 0, kMettlerRead = 2, kMettlerClear = 8 };

enum MettlerRecord : uint16_t {
    kMettlerGoods = 207,
    kMettlerText = 209,
    kMettlerShop = 212,
    kMettlerBarcode = 214,
    kMettlerGoodsIndex = 216,
    kMettlerInfo = 218,
    kMettlerLabelField = 243,
    kMettlerLayout = 260,
};

constexpr int kMettlerPort = 3001;
constexpr size_t kMettlerReceiveLimit = 1024;
constexpr size_t kMettlerGoodsSize = 68;
constexpr size_t kMettlerClearSize = 45;
constexpr size_t kMettlerNameWidth = 28;
constexpr size_t kMettlerLineCount = 6;
constexpr size_t kMettlerLineWidth = 32;
constexpr size_t kMettlerTextSize = 200;
constexpr size_t kMettlerShopWidth = 70;
constexpr size_t kMettlerBarcodeWidth = 18;
constexpr size_t kMettlerLayoutSize = 700;

// CRC-16/XMODEM (polynomial 1021, initial 0).
uint16_t MettlerCrc(std::string_view bytes);

// The whole request frame for a record.
std::string MettlerFrame(uint16_t code, uint8_t operation, std::string_view data);

// A goods item as the scale keeps it; texts in code page 1251.
struct MettlerGoods {
    uint32_t npp = 0;
    uint64_t itemCode = 0;  // at most 13 digits
    std::string name;
    uint32_t price = 0;
    bool piece = false;
    uint16_t shelfDays = 0;
    uint16_t textBlock = 0;
};
std::string MettlerGoodsData(const MettlerGoods& goods);
// The text block of a goods item: npp and the six lines.
std::string MettlerTextData(uint16_t npp, const std::string (&lines)[kMettlerLineCount]);
// The record that follows a goods item numbered below 256.
std::string MettlerIndexData(uint8_t npp);
std::string MettlerShopData(const std::string& name);
std::string MettlerBarcodeData(const std::string& text);
std::string MettlerLayoutData();
// The label field record n (1 to 5) written after the layout.
std::string MettlerLabelFieldData(uint8_t n);

// The receiver. Bytes that cannot begin an answer (a lone byte other than 06, a head other than
// 66 02) are dropped and the request keeps waiting; a frame is judged once its length is in.
class CMettlerAnswerReader {
public:
    void Start();
    // Takes one chunk; true once the answer is complete.
    bool Feed(const char* data, size_t length);
    bool Complete() const { return m_complete; }
    int Result() const { return m_result; }
    // The answer's data (empty for the single 06).
    const std::string& Data() const { return m_data; }

private:
    void Finish(int result);
    bool m_complete = false;
    int m_result = kMettlerOk;
    std::string m_rx;
    std::string m_data;
};

class CMettler : public devkit::CDualLink {
public:
    explicit CMettler(CSerial& port);
    ~CMettler() override;

    // The scale listens on 3001 whatever the row says.
    bool SetTcpPeer(const char* host, int port) override;
    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;

    // One record and its answer; a read's data go to `answer`.
    int Exchange(uint16_t code, uint8_t operation, std::string_view data, std::string* answer = nullptr);
    // The scale answered the last request that went out (any thread).
    bool Answered() const { return m_answers.Answered(); }
    int WriteLabelLayout() { return Exchange(kMettlerLayout, kMettlerWrite, MettlerLayoutData()); }

protected:
    devkit::CAnswerGate m_gate{"mettler.settle", std::chrono::milliseconds(1000)};

private:
    int Ask(uint16_t code, uint8_t operation, std::string_view data, std::string* answer);

    CMettlerAnswerReader m_reader;  // under the gate's lock
    bool m_closed = false;          // under the gate's lock
    devkit::CAnswerRecord m_answers;
};
