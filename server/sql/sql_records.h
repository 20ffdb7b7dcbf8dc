#pragma once
// Row records exchanged between CSqlManager and the device classes. Texts are 8-bit (code page
// 1251); the width noted with each text is the most the statements write or read of it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/sql/sys_time.h"

class CSqlManager;

// One history row as devices fill it and as the reads return it.
struct HistoryRecord {
    SysTime hDate;
    std::string plu;            // 18
    double price = 0, q = 0, summa = 0;
    uint8_t operationType = 0, department = 0, paymentType = 0, documentType = 0;
    uint8_t operatorId = 0;     // the history column "operator"
    std::string ticketNumber;   // 10
    std::string factoryNumber;  // 10
    std::string clientCode;     // 13
    std::string sFlag;          // 1
    std::string mark1, mark2;   // 255 each
};

// The short history row of FindTicketRows and GetOpenTicketItems.
struct TicketRowRecord {
    int32_t historyId = 0;
    std::string plu;            // 18
    double q = 0, price = 0, summa = 0;
    uint8_t department = 0;
    std::string ticketNumber;   // 10
    uint8_t found = 0;          // 1 when a row was read
    uint8_t more = 0;           // 1 when a further row matched
    std::string clientCode;     // 13
};

struct MarkerRecord {
    SysTime dtSold;
    std::string plu;            // 18
    std::string mark1, mark2;   // 255 each
    double priceSold = 0, percDiscountSold = 0;
};

struct ConfigRecord {
    int enableSection = 0, enableQuantity = 0, enableCredit = 0, penny = 0;
    int32_t historyDays = 0;
};

// The goods record of GetPlu and FindPluByPrice.
struct PluRecord {
    std::string plu;            // 18
    std::string pluName;        // 60
    double price = 0;
    double salePrice = 0;       // the price to charge; equals price unless the plug-in sets it
    uint8_t department = 0;
    double discount = 0;        // per cent
    double q = 0, sq = 0, dq = 0;
    uint8_t found = 0;          // 1 when the goods may be sold as asked
    uint8_t noDiscount = 0;     // 1 when the goods row's discount is NULL
    uint8_t taxGroup = 0;
    int32_t pluGroup = 0;
};

struct ClientRecord {
    std::string code;           // 13
    std::string clientName;     // 40
    double discount = 0, credit = 0, accumSumma = 0;
    std::string track2;         // 40
};

// One equipment row as the server reads it.
struct EquipmentRecord {
    int32_t eqId = 0;
    std::string sectionId;      // 4
    int16_t eqType = 0;
    std::string factoryNumber;  // 10
    uint8_t netNumber = 0, mode = 0, interface = 0, version = 0;
    std::string compsw;         // 10
    std::string portNumber;     // 10
    int32_t baudRate = 0;
    uint8_t parity = 0, dataBit = 0, stopBit = 0, flowControl = 0;
    int32_t paymTermId = 0, videoTermId = 0;
    std::string eqInfo;         // 250
    uint8_t lockNal = 0;
    std::vector<uint8_t> eqData;  // the binary column; empty for NULL
    int32_t eqDataLength = 0;
    // The first number column whose value its field above cannot hold (a byte the database keeps
    // wider, a fraction): its name and the value as stored. Such a row makes no device.
    std::string unfitColumn, unfitValue;
};

// One goods row for a device (SendPlu).
struct OfflinePluRecord {
    int32_t total = 0;
    int32_t npp = 0;
    std::string plu;            // 18; empty when the goods row is missing
    std::string pluName;        // 60
    double price = 0;
    uint8_t department = 0;
    double discount = 0;
    int32_t noDiscount = 0;
    uint8_t isMarkers = 0, typeMarker = 0;
    double q = 0, sq = 0, dq = 0;
    int32_t locked = 0;
    std::string bestBefore;     // "YYYYMMDD"
    int32_t bDays = 0;
    std::string info;           // 1024
    std::string barCode;        // 18
    uint8_t taxGroup = 0;
    int32_t pluGroup = 0;
};

// One client row for a device (SendClient).
struct OfflineClientRecord {
    int32_t total = 0;
    int32_t npp = 0;
    std::string code;           // 13
    std::string clientName;     // 40
    double discount = 0, credit = 0;
    std::string track2;         // 40
};

// One receipt line (PrintTicketLine).
struct TicketLineRecord {
    int32_t ticketId = 0;
    int32_t npp = 0;
    uint8_t operationType = 0;
    std::string plu;            // 18
    std::string pluName;        // 60
    uint8_t department = 0;
    double price = 0, q = 0, summa = 0;
    uint8_t ticketType = 0;
    CSqlManager* connection = nullptr;  // the goods look-ups' connection, for the device's own statements
    std::string password;       // 10
    uint8_t taxGroup = 0;
};

// One label (PrintLabel).
struct LabelRecord {
    static constexpr size_t kLines = 14;
    static constexpr size_t kLineWidth = 60;
    std::string plu;            // 18
    std::string lines[kLines];
    double price = 0;
    int32_t q = 0;              // copies, at least 1
    std::string bestBefore;     // "YYYYMMDD"
    std::string info;           // 1024: the whole label text
};
