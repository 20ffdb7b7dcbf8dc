#pragma once
// The Bizerba BC II scale link (CBizerba) over TCP. A request is a record of tagged text fields,
// each ended by ESC: the record's name ("PLST  " goods, "ATST  " extra text, "COST  " barcode
// format, "KFST  " shop text), "S00", "WALO0", its fields, and "BLK ". The scale answers with a
// text whose ESC "QUIT" field carries the result (0 success, else the scale's code, explained by
// its ESC "ETEX" field); the answer is complete once ESC "BLK" stands in its last 10 bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/client_socket.h"
#include "server/devkit/answer_gate.h"

constexpr char kBizerbaEsc = '\x1B';
constexpr size_t kBizerbaNameBytes = 501;    // name and shop texts, UTF-8
constexpr size_t kBizerbaTextBytes = 1501;   // extra texts, UTF-8
constexpr size_t kBizerbaMaxAnswer = 1 << 20;

// Results of an exchange besides 0 and the scale's own codes.
enum BizerbaResult : int {
    kBizerbaLinkLost = -1,
    kBizerbaNoAnswer = -2,
    kBizerbaBusy = -3,
    kBizerbaSendFailed = -4,
    kBizerbaTimeout = -5,
    kBizerbaNoMemory = -6,
};

// One goods record's values; texts in UTF-8.
struct BizerbaPlu {
    int number = 0;
    int64_t code = 0;
    std::string name;
    int64_t price = 0;   // the scale's money units
    int shelfDays = 0;
    int textNumber = 0;  // 0: no extra text
    uint8_t prefix = 0;
    bool piece = false;
    bool pricePerPiece = false;
    int format = 0;      // 0: five-digit code, 1: six-digit code
};

std::string BizerbaPluRecord(const BizerbaPlu& plu);
std::string BizerbaTextRecord(int number, std::string_view utf8);
std::string BizerbaCodeFormatRecord(unsigned codeNumber, uint8_t prefix, bool piece, int format);
std::string BizerbaShopRecord(std::string_view utf8);
// At most n bytes of UTF-8 text, never ending inside a character.
std::string CutUtf8(std::string_view utf8, size_t n);

// The scale's answer as it arrives.
class CBizerbaAnswer {
public:
    void Clear();
    // False when the answer grew past what any answer holds.
    bool Append(std::string_view chunk);
    bool Complete() const { return m_complete; }
    const std::string& Text() const { return m_text; }
    // The QUIT field's number; false when it is no decimal number.
    bool Result(int& code) const;
    // The ETEX field after QUIT; false when there is none.
    bool ErrorText(std::string& text) const;

private:
    std::string m_text;
    size_t m_quit = std::string::npos;
    bool m_complete = false;
};

class CBizerba : public CClientSocket {
public:
    CBizerba() = default;
    ~CBizerba() override;

    // TCP with the reachability check.
    bool Open() override;
    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;

    // One record and its answer: 0, the scale's code, or a BizerbaResult.
    int Execute(const std::string& record);
    int WritePlu(const BizerbaPlu& plu) { return Execute(BizerbaPluRecord(plu)); }
    int WriteText(int number, std::string_view utf8) { return Execute(BizerbaTextRecord(number, utf8)); }
    int WriteCodeFormat(unsigned codeNumber, uint8_t prefix, bool piece, int format) {
        return Execute(BizerbaCodeFormatRecord(codeNumber, prefix, piece, format));
    }
    int WriteShopText(std::string_view utf8) { return Execute(BizerbaShopRecord(utf8)); }

    // The last answer (kept until the next exchange) and whether it was complete.
    CBizerbaAnswer LastAnswer();

protected:
    devkit::CAnswerGate m_gate{"bizerba.settle", std::chrono::milliseconds(1000)};

private:
    CBizerbaAnswer m_answer;    // under the gate's lock
    int m_result = 0;           // under the gate's lock
    size_t m_received = 0;      // under the gate's lock: bytes of the answer so far
};
