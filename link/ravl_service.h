#pragma once
// The service requests of the manager's server link: one "SERVICE:<eqId>;<sub-command>[:payload]"
// line per model and direction, and the readers of the answers. Texts are UTF-8 at this edge;
// field limits count characters of the 8-bit code page the line goes out in.
#include <string>
#include <vector>

#include "common/text.h"

// The payment terminals' operation sub-command, as their device classes take it.
inline constexpr const char* kTerminalTestCommand = "RavlT";

// The command line; the colon only when there is a payload.
std::string ServiceLine(int eqId, const std::string& command, const std::string& payload = {});
// The longest line (with its "\r") that fits the link's command buffer with its terminating zero.
constexpr size_t kMaxServiceLine = 255;

// Answer readers. Sequential tokens: a run of TABs is one separator, so empty fields vanish.
std::vector<std::string> ServiceTokens(const std::string& answer);
// Leading blanks, a sign, digits; 0 when there are none.
int ServiceNumber(const std::string& field);

struct DigiConfig {
    std::string line1, line2;
    // Written only.
    int printExtra = 0;
    std::string prefix;
    int format = 0;
};
struct BizerbaConfig {
    std::string weightPrefix;
    int weightFormat = 0;
    std::string piecePrefix;
    int pieceFormat = 0;
    int pricePerPiece = 0;
    std::string line1, line2;
};
struct MeraConfig {
    std::string prefix;
    std::string bottomLine;
};
struct MassaKConfig {
    int labelFormat = 0;
    std::string labelLength;
    std::string weighedDepartment, pieceDepartment;
    int format = 0;
    int printDate = 0, printPrice = 0, printMark = 0;
    std::string markCode;
    std::string advert1, advert2, header1, header2;
};
struct LotaOnConfig {
    std::string date, time, factoryNumber;
    int priceSalesProhibited = 0;
    int sizeVariant = 0;
};
struct MettlerConfig {
    std::string shopName;
    std::string prefix;
    int format = -1;
};
struct CasConfig {
    int department = 0;
    unsigned char labelFormat = 0, format = 0, offset = 0, flags = 0;
    int autoPrintGrams = 0;
    std::string line1, line2;
};
struct ShtrihPrintConfig {
    unsigned char printMode = 0, printType = 0, labelFormat = 0, prefixType = 0, goodsAccess = 0, format = 0;
    int packing = 0;
    unsigned char weighedPrefix = 0, piecePrefix = 0, totalPrefix = 0, printFlags = 0;
    int autoPrintGrams = 0;
    unsigned char offset = 0, contrast = 0;
    int goodsAccounting = 0, priceRecording = 0, priceChange = 0, freePrice = 0;
    std::string line1, line2;
};
struct CasClConfig {
    int labelFormat = 0;
    unsigned char weighedCode = 0;
    std::string weighedBarcode;
    unsigned char pieceCode = 0;
    std::string pieceBarcode;
    std::string shopName, phone, address;
};
struct MassaVpmConfig {
    std::string shopName;
    std::string weighedPrefix;
    int weighedFormat = -1;
    std::string piecePrefix;
    int pieceFormat = -1;
    int labelFormat = -1;
};
struct DeviceInformation {
    std::string info;
    bool working = false;
    std::string model;
};

// Payload writers (the text after the sub-command's colon).
std::string DigiExtraPayload(const DigiConfig& c);
std::string DigiConfigPayload(const DigiConfig& c);
std::string BizerbaPayload(const BizerbaConfig& c);
std::string MeraPayload(const MeraConfig& c);
std::string MassaKPayload(const MassaKConfig& c);
std::string MettlerPayload(const MettlerConfig& c);
std::string CasPayload(const CasConfig& c);
std::string ShtrihPrintPayload(const ShtrihPrintConfig& c);
std::string CasClPayload(const CasClConfig& c);
std::string MassaVpmPayload(const MassaVpmConfig& c);
std::string PaymentTestPayload(int operation, double amount, const std::string& code);

// Answer readers: false (nothing written) when the answer lacks fields the reader needs.
bool ReadDigiConfig(const std::string& answer, DigiConfig& c);
bool ReadMassaKConfig(const std::string& answer, MassaKConfig& c);
bool ReadLotaOnConfig(const std::string& answer, LotaOnConfig& c);
bool ReadMettlerConfig(const std::string& answer, MettlerConfig& c);
bool ReadCasConfig(const std::string& answer, CasConfig& c);
bool ReadShtrihPrintConfig(const std::string& answer, ShtrihPrintConfig& c);
bool ReadCasClConfig(const std::string& answer, CasClConfig& c);
bool ReadMassaVpmConfig(const std::string& answer, MassaVpmConfig& c);
bool ReadDeviceInformation(const std::string& answer, DeviceInformation& d);
