#pragma once
// The Aclas LS-2615E scale link (CPinnacle): request datagrams to UDP port 5001, each answered by
// an acknowledgement. A request is the command byte, a 16-bit sub-code (low byte first) and its
// data, 260 bytes at most. The scale acknowledges with the one byte 02, or with its 259-byte
// identification datagram (0E 03 00 ..., the text in bytes 4 to 9); anything else is ignored, as
// are datagrams from any other address (the socket takes only its peer's).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/devkit/answer_gate.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/dual_link.h"

enum AclasCommand : uint8_t {
    kAclasSession = 14,
    kAclasGoods = 11,
    kAclasText = 98,
};
enum AclasSessionCode : uint16_t {
    kAclasLogOn = 1,
    kAclasLogOff = 2,
    kAclasIdentify = 3,
    kAclasRange = 4,
};

constexpr int kAclasPort = 5001;
constexpr size_t kAclasMaxDatagram = 260;
constexpr size_t kAclasRecordSize = 64;
constexpr size_t kAclasTextSize = 256;
constexpr size_t kAclasIdentSize = 259;
constexpr size_t kAclasNameWidth = 36;
constexpr size_t kAclasLineWidth = 249;

// eqInfo "weighed prefix\tpiece prefix\tformat\tlabel".
struct AclasSettings {
    uint8_t weighedPrefix = 0, piecePrefix = 0, format = 0, label = 0;
};
// The fields of eqInfo: its TAB-separated tokens (empty ones skipped), at most four. The prefixes
// go out as two BCD digits, the format and the label number as bytes.
std::vector<std::string> AclasInfoFields(std::string_view eqInfo);

// A goods record's contents; texts in code page 1251.
struct AclasPlu {
    std::string name;
    uint32_t npp = 0;
    bool piece = false;
    uint32_t price = 0;
    uint16_t shelfDays = 0;
    bool hasText = false;
    uint64_t itemCode = 0;
};

std::string AclasRecord(const AclasPlu& plu, const AclasSettings& settings);
// Lines 1 to 8 (empty ones are left out) with their offsets in front.
std::string AclasTextBlock(const std::vector<std::string>& lines);
std::string AclasDatagram(uint8_t command, uint16_t subCode, std::string_view data);

class CPinnacle : public devkit::CDualLink {
public:
    explicit CPinnacle(CSerial& port);
    ~CPinnacle() override;

    bool SetUdpPeer(const char* host, int port) override;
    void OnReceiveFrom(const char* data, size_t length) override;

    // One request and its acknowledgement.
    bool Request(uint8_t command, uint16_t subCode, std::string_view data);
    // The scale acknowledged the last request that went out (any thread).
    bool Answered() const { return m_answers.Answered(); }
    bool LogOn();
    bool LogOff();
    // The identification text, empty when the scale did not answer.
    std::string Identify();

protected:
    devkit::CAnswerGate m_gate{"aclas.settle", std::chrono::milliseconds(1000)};

private:
    devkit::CAnswerRecord m_answers;
    bool m_acknowledged = false;  // under the gate's lock
    std::string m_ident;          // under the gate's lock
    // The log-on password, 8 BCD digits.
    const std::string m_password{"\x70\x82\x95\x31", 4};
};
