/*
 * Turns device settings into lines of a tab-separated text protocol and turns the answers back
 * into settings. A payload function joins the fields of one structure, ServiceLine puts the device
 * number and command in front, and Execute runs the line and fills in the answer, which a reader
 * splits and stores. A field is known only by its position, so a payload function and its reader
 * have to change together. Text widths are counted in CP1251, where a character is one byte, while
 * the strings passed around are UTF-8. Nothing here keeps state between calls.
 */
#include "link/ravl_service.h"

#include <cstdlib>

#include "common/format.h"
#include "common/text.h"
#include "link/ravl_socket.h"
#include "common/money.h"

namespace {

// A text cut to `n` characters of the line's code page, padded with blanks to `min`.
std::string Field(const std::string& utf8, size_t n, size_t min = 0, bool padRight = true) {
    // The cut is made in CP1251 because a Cyrillic letter takes two bytes in UTF-8: counting there
    // would halve the width and could split a letter.
    std::string ansi = Utf8ToCp1251(utf8);
    if (ansi.size() > n) ansi.resize(n);
    // Padding comes after the cut, so `min` should not exceed `n`. A `min` of 1 only turns an
    // empty text into one blank, which keeps two tabs from meeting; ServiceTokens would drop the
    // empty field between them.
    if (ansi.size() < min) {
        if (padRight)
            ansi.append(min - ansi.size(), ' ');
        else
            ansi.insert(0, min - ansi.size(), ' ');
    }
    return Cp1251ToUtf8(ansi);
}

// Not quite unlimited: Text still cuts at 4096 characters.
constexpr size_t kNoLimit = 4096;

std::string Text(const std::string& utf8) { return Field(utf8, kNoLimit); }

// Both layouts are 22 characters long, the length ReadVpmBarcode takes from a token. Format 0 has
// five N and five W places, format 1 has six and four.
const char* const kVpmFormat0 = "N5N4N3N2N1W5W4W3W2W1K1";
const char* const kVpmFormat1 = "N6N5N4N3N2N1W4W3W2W1K1";

// Two characters of a scale prefix; a single character is taken as its last digit.
std::string VpmPrefix(const std::string& prefix) {
    // The result is two CP1251 bytes whatever comes in, so MassaVpmPayload may index [0] and [1]:
    // "" gives "00", "7" gives "07", "123" gives "12".
    std::string ansi = Utf8ToCp1251(prefix);
    if (ansi.empty()) return "00";
    if (ansi.size() == 1) return "0" + ansi;
    return ansi.substr(0, 2);
}

// Undoes the barcode field of MassaVpmPayload, where each prefix digit follows a '0'. "0201" and
// then the layout gives the prefix "21", from places 1 and 3. Without the two zeros the prefix is
// cleared, but the layout is still looked at.
void ReadVpmBarcode(const std::string& token, std::string& prefix, int& format) {
    if (token.size() >= 4 && token[0] == '0' && token[2] == '0')
        prefix = std::string{token[1], token[3]};
    else
        prefix.clear();
    const std::string rest = token.size() > 4 ? token.substr(4, 22) : std::string();
    // -1 marks a layout that is neither of the two, including a token too short to hold one.
    format = EqualsNoCase1251(rest, kVpmFormat0) ? 0 : EqualsNoCase1251(rest, kVpmFormat1) ? 1 : -1;
}

}  // namespace

// Device 5 without a payload gives "SERVICE:5;GET_CONFIG" and a CR; the colon appears only when a
// payload follows it.
std::string ServiceLine(int eqId, const std::string& command, const std::string& payload) {
    return Format("SERVICE:%d;%s%s%s\r", eqId, command.c_str(), payload.empty() ? "" : ":", payload.c_str());
}

// A run of tabs counts as one separator, so "a", two tabs and "b" give two tokens, not three. An
// empty field therefore moves the later ones forward, which the readers notice only through their
// count checks. No token is ever empty, so a reader may take its first character.
std::vector<std::string> ServiceTokens(const std::string& answer) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < answer.size()) {
        if (answer[pos] == '\t') {
            ++pos;
            continue;
        }
        size_t tab = answer.find('\t', pos);
        if (tab == std::string::npos) tab = answer.size();
        out.push_back(answer.substr(pos, tab - pos));
        // Stays on the tab, which the next turn skips; after the last token it equals the size and
        // ends the loop.
        pos = tab;
    }
    return out;
}

// Reads leading digits and gives 0 for a text without a number. Leading zeros are lost: a prefix
// of "07" becomes 7.
int ServiceNumber(const std::string& field) { return std::atoi(field.c_str()); }

// ------------------------------------------------------------------ payloads

std::string DigiExtraPayload(const DigiConfig& c) {
    return Format("%d\t%d\t%d", c.printExtra, ServiceNumber(c.prefix), c.format);
}

// Only the two lines go here; the prefix, the format and the extra printing travel in
// DigiExtraPayload under a command of their own.
std::string DigiConfigPayload(const DigiConfig& c) { return Text(c.line1) + "\t" + Text(c.line2); }

std::string BizerbaPayload(const BizerbaConfig& c) {
    return Format("%d\t%d\t%d\t%d\t%d\t", ServiceNumber(c.weightPrefix), c.weightFormat, ServiceNumber(c.piecePrefix),
                  c.pieceFormat, c.pricePerPiece) +
           Field(c.line1, 60) + "\t" + Field(c.line2, 60);
}

std::string MeraPayload(const MeraConfig& c) {
    // The prefix is reduced to one byte, so 300 would be sent as 44.
    return Format("%u\t", unsigned(static_cast<unsigned char>(ServiceNumber(c.prefix)))) + Field(c.bottomLine, 24);
}

std::string MassaKPayload(const MassaKConfig& c) {
    // The label format travels as a letter, 2 as "C", and ReadMassaKConfig takes 'A' off again.
    // The label length is exactly two characters wide, so "5" is sent with a blank after it. The
    // texts further on have a minimum of one character so that their fields are not empty.
    return Format("%c\t", char('A' + c.labelFormat)) + Field(c.labelLength, 2, 2) +
           Format("\t%d\t%d\t%d\t%d\t%d\t%d\t", ServiceNumber(c.weighedDepartment), ServiceNumber(c.pieceDepartment),
                  c.format, c.printDate, c.printPrice, c.printMark) +
           Field(c.markCode, 4, 1) + "\t" + Field(c.advert1, 24, 1) + "\t" + Field(c.advert2, 24, 1) + "\t" +
           Field(c.header1, 24, 1) + "\t" + Field(c.header2, 24, 1);
}

std::string MettlerPayload(const MettlerConfig& c) {
    // The name is never sent empty, since ReadMettlerConfig would otherwise take the barcode field
    // for the name. Prefix and layout share one field: prefix 7 with format 0 gives
    // "07AAAAAQQQQQC". Any format but 0 selects the layout with six A.
    return Field(c.shopName.empty() ? " " : c.shopName, 70) +
           Format("\t%02d%s", ServiceNumber(c.prefix), c.format == 0 ? "AAAAAQQQQQC" : "AAAAAAQQQQC");
}

std::string CasPayload(const CasConfig& c) {
    return Format("%d\t%u\t%u\t%u\t%u\t%d\t", c.department, unsigned(c.labelFormat), unsigned(c.format),
                  unsigned(c.offset), unsigned(c.flags), c.autoPrintGrams) +
           Text(c.line1) + "\t" + Text(c.line2);
}

std::string ShtrihPrintPayload(const ShtrihPrintConfig& c) {
    // Eighteen numbers and two texts, in the order of the indexes 0 to 19 in
    // ReadShtrihPrintConfig. The casts give each %u the unsigned argument it needs, and only
    // autoPrintGrams is signed.
    return Format("%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%d\t%u\t%u\t%u\t%u\t%u\t%u\t", unsigned(c.printMode),
                  unsigned(c.printType), unsigned(c.labelFormat), unsigned(c.prefixType), unsigned(c.goodsAccess),
                  unsigned(c.format), unsigned(c.packing), unsigned(c.weighedPrefix), unsigned(c.piecePrefix),
                  unsigned(c.totalPrefix), unsigned(c.printFlags), c.autoPrintGrams, unsigned(c.offset),
                  unsigned(c.contrast), unsigned(c.goodsAccounting), unsigned(c.priceRecording),
                  unsigned(c.priceChange), unsigned(c.freePrice)) +
           Text(c.line1) + "\t" + Text(c.line2);
}

std::string CasClPayload(const CasClConfig& c) {
    return Format("%u\t%u\t", unsigned(c.labelFormat), unsigned(c.weighedCode)) + Text(c.weighedBarcode) +
           Format("\t%u\t", unsigned(c.pieceCode)) + Text(c.pieceBarcode) + "\t" + Text(c.shopName) + "\t" +
           Text(c.phone) + "\t" + Text(c.address);
}

std::string MassaVpmPayload(const MassaVpmConfig& c) {
    const std::string weighed = VpmPrefix(c.weighedPrefix), piece = VpmPrefix(c.piecePrefix);
    // Any format but 1, the reader's -1 included, is sent as format 0.
    const char* weighedFormat = c.weighedFormat == 1 ? kVpmFormat1 : kVpmFormat0;
    const char* pieceFormat = c.pieceFormat == 1 ? kVpmFormat1 : kVpmFormat0;
    // The prefixes are still CP1251 bytes, so the part built from them is converted here. The name
    // stays outside the conversion because Field has already returned it as UTF-8. Prefix "21" in
    // format 0 gives "0201N5N4N3N2N1W5W4W3W2W1K1".
    return Field(c.shopName.empty() ? " " : c.shopName, 100) +
           Cp1251ToUtf8(Format("\t0%c0%c%s\t0%c0%c%s\t%d", weighed[0], weighed[1], weighedFormat, piece[0], piece[1],
                               pieceFormat, c.labelFormat));
}

std::string PaymentTestPayload(int operation, double amount, const std::string& code) {
    return Format("%d\t", operation) + MoneyText(amount, 2) + "\t" + Text(code);
}

// ------------------------------------------------------------------ answers

bool ReadDigiConfig(const std::string& answer, DigiConfig& c) {
    // Split by hand rather than with ServiceTokens, so an empty first line stays empty instead of
    // being replaced by the second. Further tabs remain in line2.
    size_t tab = answer.find('\t');
    if (tab == std::string::npos) return false;
    c.line1 = answer.substr(0, tab);
    c.line2 = answer.substr(tab + 1);
    return true;
}

bool ReadMassaKConfig(const std::string& answer, MassaKConfig& c) {
    const auto t = ServiceTokens(answer);
    if (t.size() < 13) return false;
    // The token has at least one character, so [0] exists. 'C' gives 2, and a character below 'A'
    // gives a negative number.
    c.labelFormat = int(static_cast<unsigned char>(t[0][0])) - 'A';
    c.labelLength = t[1];
    c.weighedDepartment = t[2];
    c.pieceDepartment = t[3];
    c.format = ServiceNumber(t[4]);
    c.printDate = ServiceNumber(t[5]);
    c.printPrice = ServiceNumber(t[6]);
    c.printMark = ServiceNumber(t[7]);
    c.markCode = t[8];
    c.advert1 = t[9];
    c.advert2 = t[10];
    c.header1 = t[11];
    c.header2 = t[12];
    return true;
}

bool ReadLotaOnConfig(const std::string& answer, LotaOnConfig& c) {
    const auto t = ServiceTokens(answer);
    if (t.size() < 5) return false;
    const std::string& d = t[0];
    // The search starts at place 1 and returns npos, which is also at least 8, when only zeros
    // follow. So "00000000" counts as no date, and so does "20000000", whose first digit is not
    // looked at. Otherwise "20240315" becomes "15.03.2024", and a text under eight characters is
    // kept as it came.
    if (d.size() >= 8 && d.find_first_not_of('0', 1) >= 8)
        c.date = "00.00.0000";
    else if (d.size() >= 8)
        c.date = d.substr(6, 2) + "." + d.substr(4, 2) + "." + d.substr(0, 4);
    else
        c.date = d;
    c.time = t[1];
    c.factoryNumber = t[2];
    c.priceSalesProhibited = ServiceNumber(t[3]);
    c.sizeVariant = ServiceNumber(t[4]);
    return true;
}

bool ReadMettlerConfig(const std::string& answer, MettlerConfig& c) {
    const auto t = ServiceTokens(answer);
    if (t.empty()) return false;
    c.shopName = t[0];
    // With only a name in the answer, the prefix and format keep the values they had.
    if (t.size() > 1) {
        c.prefix = t[1].substr(0, 2);
        const std::string format = t[1].size() > 2 ? t[1].substr(2, 10) : std::string();
        // Ten characters after the prefix are compared, so the closing C of the layout that was
        // sent plays no part. An unknown layout gives -1.
        c.format = EqualsNoCase1251(format, "AAAAAQQQQQ") ? 0 : EqualsNoCase1251(format, "AAAAAAQQQQ") ? 1 : -1;
    }
    return true;
}

bool ReadCasConfig(const std::string& answer, CasConfig& c) {
    const auto t = ServiceTokens(answer);
    if (t.size() < 8) return false;
    c.department = ServiceNumber(t[0]);
    // The casts keep the low eight bits, so the stored value lies within 0 to 255 whatever number
    // was sent.
    c.labelFormat = static_cast<unsigned char>(ServiceNumber(t[1]));
    c.format = static_cast<unsigned char>(ServiceNumber(t[2]));
    c.offset = static_cast<unsigned char>(ServiceNumber(t[3]));
    c.flags = static_cast<unsigned char>(ServiceNumber(t[4]));
    c.autoPrintGrams = ServiceNumber(t[5]);
    c.line1 = TrimBlanks(t[6]);
    c.line2 = TrimBlanks(t[7]);
    return true;
}

bool ReadShtrihPrintConfig(const std::string& answer, ShtrihPrintConfig& c) {
    const auto t = ServiceTokens(answer);
    if (t.size() < 20) return false;
    // `byte` keeps the low eight bits, while `flag` turns any nonzero number into 1: 256 is 0 for
    // the first and 1 for the second.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(ServiceNumber(t[i])); };
    auto flag = [&](size_t i) { return ServiceNumber(t[i]) != 0 ? 1 : 0; };
    c.printMode = byte(0);
    c.printType = byte(1);
    c.labelFormat = byte(2);
    c.prefixType = byte(3);
    c.goodsAccess = byte(4);
    c.format = byte(5);
    c.packing = flag(6);
    c.weighedPrefix = byte(7);
    c.piecePrefix = byte(8);
    c.totalPrefix = byte(9);
    c.printFlags = byte(10);
    c.autoPrintGrams = ServiceNumber(t[11]);
    c.offset = byte(12);
    c.contrast = byte(13);
    c.goodsAccounting = flag(14);
    c.priceRecording = flag(15);
    c.priceChange = flag(16);
    c.freePrice = flag(17);
    c.line1 = TrimBlanks(t[18]);
    c.line2 = TrimBlanks(t[19]);
    return true;
}

bool ReadCasClConfig(const std::string& answer, CasClConfig& c) {
    const auto t = ServiceTokens(answer);
    if (t.size() < 8) return false;
    c.labelFormat = ServiceNumber(t[0]);
    c.weighedCode = static_cast<unsigned char>(ServiceNumber(t[1]));
    c.weighedBarcode = TrimBlanks(t[2]);
    c.pieceCode = static_cast<unsigned char>(ServiceNumber(t[3]));
    c.pieceBarcode = TrimBlanks(t[4]);
    c.shopName = TrimBlanks(t[5]);
    c.phone = TrimBlanks(t[6]);
    c.address = TrimBlanks(t[7]);
    return true;
}

bool ReadMassaVpmConfig(const std::string& answer, MassaVpmConfig& c) {
    // Empty fields are kept as one blank so that the later fields keep their places.
    std::string text = answer;
    // Searching from the start each time handles longer runs: three tabs need two passes, since
    // the second tab of a replaced pair may still touch the next one. Each pass removes one
    // touching pair, so the loop ends.
    for (size_t at; (at = text.find("\t\t")) != std::string::npos;) text.replace(at, 2, "\t \t");
    const auto t = ServiceTokens(text);
    if (t.empty()) return false;
    c.shopName = t[0];
    // Fields absent from the end of the answer leave their settings unchanged.
    if (t.size() > 1) ReadVpmBarcode(t[1], c.weighedPrefix, c.weighedFormat);
    if (t.size() > 2) ReadVpmBarcode(t[2], c.piecePrefix, c.pieceFormat);
    if (t.size() > 3) c.labelFormat = ServiceNumber(t[3]);
    return true;
}

bool ReadDeviceInformation(const std::string& answer, DeviceInformation& d) {
    size_t first = answer.find('\t');
    if (first == std::string::npos) return false;
    size_t second = answer.find('\t', first + 1);
    d.info = answer.substr(0, first);
    // Whatever is not "0" counts as working, an empty field included. The third field is optional:
    // without a second tab the state runs to the end and the model is emptied.
    d.working = TrimBlanks(answer.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)) != "0";
    d.model = second == std::string::npos ? std::string() : answer.substr(second + 1);
    return true;
}

// ------------------------------------------------------------------ requests

namespace {

// A reader given a short answer leaves the caller's fields as they are.
template <class Config, class Reader>
bool GetConfig(CRavlSocket& link, int eqId, Config& out, Reader read) {
    std::string answer;
    if (!link.Execute(ServiceLine(eqId, "GET_CONFIG"), answer, true)) return false;
    // The reader fills a copy that starts from the caller's values, so settings it does not touch
    // survive the assignment. The result reports the exchange alone: it is true even when the
    // reader refused the answer.
    Config copy = out;
    if (read(answer, copy)) out = copy;
    return true;
}

bool SetConfig(CRavlSocket& link, int eqId, const std::string& payload) {
    std::string answer;
    return link.Execute(ServiceLine(eqId, "SET_CONFIG", payload), answer, true);
}

}  // namespace

bool CRavlSocket::GetConfigDigi(int eqId, DigiConfig& c) { return GetConfig(*this, eqId, c, ReadDigiConfig); }
// Takes two commands, the extra settings first. If that one fails the lines are not sent; if the
// second fails, the first has already gone out and is not taken back. GetConfigDigi reads back
// only the two lines.
bool CRavlSocket::SetConfigDigi(int eqId, const DigiConfig& c) {
    std::string answer;
    if (!Execute(ServiceLine(eqId, "SET_DOPINFO", DigiExtraPayload(c)), answer, true)) return false;
    return SetConfig(*this, eqId, DigiConfigPayload(c));
}
bool CRavlSocket::SetConfigBizerba(int eqId, const BizerbaConfig& c) { return SetConfig(*this, eqId, BizerbaPayload(c)); }
bool CRavlSocket::SetConfigMera(int eqId, const MeraConfig& c) { return SetConfig(*this, eqId, MeraPayload(c)); }
bool CRavlSocket::GetConfigMassaK(int eqId, MassaKConfig& c) { return GetConfig(*this, eqId, c, ReadMassaKConfig); }
bool CRavlSocket::SetConfigMassaK(int eqId, const MassaKConfig& c) { return SetConfig(*this, eqId, MassaKPayload(c)); }
bool CRavlSocket::GetConfigLotaON(int eqId, LotaOnConfig& c) { return GetConfig(*this, eqId, c, ReadLotaOnConfig); }
bool CRavlSocket::GetConfigMettler(int eqId, MettlerConfig& c) { return GetConfig(*this, eqId, c, ReadMettlerConfig); }
bool CRavlSocket::SetConfigMettler(int eqId, const MettlerConfig& c) { return SetConfig(*this, eqId, MettlerPayload(c)); }
bool CRavlSocket::GetConfigCas(int eqId, CasConfig& c) { return GetConfig(*this, eqId, c, ReadCasConfig); }
bool CRavlSocket::SetConfigCas(int eqId, const CasConfig& c) { return SetConfig(*this, eqId, CasPayload(c)); }
bool CRavlSocket::GetConfigShtrihPrint(int eqId, ShtrihPrintConfig& c) {
    return GetConfig(*this, eqId, c, ReadShtrihPrintConfig);
}
bool CRavlSocket::SetConfigShtrihPrint(int eqId, const ShtrihPrintConfig& c) {
    return SetConfig(*this, eqId, ShtrihPrintPayload(c));
}
bool CRavlSocket::GetConfigCASCL(int eqId, CasClConfig& c) { return GetConfig(*this, eqId, c, ReadCasClConfig); }
bool CRavlSocket::SetConfigCASCL(int eqId, const CasClConfig& c) { return SetConfig(*this, eqId, CasClPayload(c)); }
bool CRavlSocket::GetConfigMassaVPM(int eqId, MassaVpmConfig& c) { return GetConfig(*this, eqId, c, ReadMassaVpmConfig); }
bool CRavlSocket::SetConfigMassaVPM(int eqId, const MassaVpmConfig& c) {
    return SetConfig(*this, eqId, MassaVpmPayload(c));
}

// `code` works both ways: it is sent with the request and then replaced by the whole answer. On
// failure it keeps what the caller put in.
bool CRavlSocket::TestPaymentTerminal(int eqId, int operation, double amount, std::string& code) {
    std::string answer;
    if (!Execute(ServiceLine(eqId, kTerminalTestCommand, PaymentTestPayload(operation, amount, code)), answer, true)) return false;
    code = answer;
    return true;
}

bool CRavlSocket::GetInfo(int eqId, DeviceInformation& d) {
    std::string answer;
    if (!Execute(Format("GET_INFO:%d\r", eqId), answer, true)) return false;
    // The reader's result is not used: an answer without a tab leaves `d` untouched, and the call
    // still returns true.
    ReadDeviceInformation(answer, d);
    return true;
}
