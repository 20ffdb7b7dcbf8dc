#pragma once
// The fields of fixed width that a goods value goes into, one row per family and field, with the
// penny flag on (prices in hundredths): the widest value the field holds and the first it does
// not. Each family's test checks its rows on what its simulator got: the widest reaches the device
// whole; the first that does not is refused before anything of it is sent (a look-up answers the
// goods as not found, a load or a label stops there with an error that names the goods), never
// cut, wrapped or pushing the fields after it along; and the log names the goods.
//
// A field of 56 bits holds more digits than a sum is carried exactly (15 significant digits): its
// rows are the widest sum of 15 digits that fits and the next one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"
#include "tests/support/device/sql_test_db.h"

struct FixedField {
    const char* family;
    const char* field;
    double widest;    // as the goods table stores it
    double tooWide;
};

inline constexpr FixedField kFixedFields[] = {
    // a register's goods look-up: its answer
    {"Электроника", "price", 999999.99, 1000000.00},                  // 8 digits
    {"AMS-100F", "price", 42949672.95, 42949672.96},                   // 32 bits
    {"Novitus", "price", 42949672.95, 42949672.96},                    // 32 bits
    {"BST-001F", "price", 21474836.47, 21474836.48},                   // a signed int
    {"BST-003", "price", 10995116277.75, 10995116277.76},              // 40 bits
    {"CEQL", "price", 21474836.47, 21474836.48},                       // signed 32 bits
    {"CEQL", "discount", 655.35, 655.36},                              // 16 bits of hundredths of a percent
    {"Ditron", "price", 99999999.99, 100000000.00},                    // 5 packed bytes (the simulator's width)
    {"EKR", "price", 99999999.99, 100000000.00},                       // 10 packed digits
    {"EKR", "discount", 99.99, 100.00},                                // 4 packed digits
    {"Fasy 2100", "price", 99999999.99, 100000000.00},                 // 10 characters
    {"Fasy 2100", "credit", 99999999.99, 100000000.00},                // the client answer's 10 characters
    {"Favorit", "price", 42949672.95, 42949672.96},                    // 32 bits
    {"Kasbi", "price", 42949672.95, 42949672.96},                      // 32 bits
    {"Lota", "price", 720575940379279.00, 720575940379280.00},         // 56 bits
    {"Mercury VM8101", "price", 42949672.95, 42949672.96},             // 32 bits
    {"Mercury-130F", "price", 99999999.99, 100000000.00},              // 10 packed digits
    {"Orion", "price", 21474836.47, 21474836.48},                      // signed 32 bits
    {"Fasy Pos6200", "price", 0.00, -0.01},                            // digits without a sign
    {"VM 8117", "price", 42949672.95, 42949672.96},                    // 32 bits
    {"VM 8117", "discount", 327.67, 327.68},                           // 15 bits, the sign in bit 15
    // a load of the device's goods list (SEND_PLU)
    {"BST-003 load", "price", 42949672.95, 42949672.96},               // 32 bits
    {"CEQL load", "price", 21474836.47, 21474836.48},                  // signed 32 bits
    {"Ditron load", "price", 99999999.99, 100000000.00},               // 5 packed bytes
    {"Kasbi load", "price", 42949672.95, 42949672.96},                 // 32 bits
    {"Lota load", "price", 720575940379279.00, 720575940379280.00},    // 56 bits
    {"Lota ON load", "price", 720575940379279.00, 720575940379280.00}, // 56 bits
    {"Mercury-130F load", "price", 99999999.99, 100000000.00},         // 10 packed digits
    {"Omron load", "price", 999999.99, 1000000.00},                    // 8 packed digits
    {"Orion load", "price", 21474836.47, 21474836.48},                 // signed 32 bits
    {"Fasy Pos6200 load", "price", 0.00, -0.01},                       // digits without a sign
    {"VM 8117 load", "price", 42949672.95, 42949672.96},               // 32 bits
    {"VM 8117 file", "price", 42949672.95, 42949672.96},               // 32 bits
    {"Bizerba load", "price", 21474836.47, 21474836.48},               // the scale's int
    {"CAS LP-1.6 load", "price", 42949672.95, 42949672.96},            // 32 bits
    {"CAS CL5000 load", "price", 42949672.95, 42949672.96},            // 32 bits
    {"DIGI SM-300 load", "price", 999999.99, 1000000.00},              // 8 packed digits
    {"Aclas load", "price", 999999.99, 1000000.00},                    // 8 packed digits
    {"Massa-K VP-15T load", "price", 9999.99, 10000.00},               // 6 digits
    {"Mettler Toledo load", "price", 42949672.95, 42949672.96},        // 32 bits
    {"Shtrih-Print load", "price", 42949672.95, 42949672.96},          // 32 bits
    {"Mera load", "price", 9999.99, 10000.00},                         // 6 digits
    {"Massa-K VPM load", "price", 42949672.95, 42949672.96},           // 32 bits
    // a label's price text
    {"Zebra", "price", 9999.99, 10000.00},                             // 7 characters
    {"Toshiba", "price", 9999.99, 10000.00},                           // 7 characters
    {"Godex", "price", 9999.99, 10000.00},                             // the template's [price,7]
    // a label's copies
    {"Toshiba", "copies", 9999, 10000},                                // 4 digits
    // a video feed's record
    {"Prizma", "sum", 999999999999.99, 1000000000000.00},              // 15 characters
};

inline const FixedField& FixedFieldOf(std::string_view family, std::string_view field) {
    for (const FixedField& f : kFixedFields)
        if (family == f.family && field == f.field) return f;
    ADD_FAILURE() << "no fixed field " << family << " " << field;
    return kFixedFields[0];
}

// The goods codes of a row's two values.
inline constexpr char kWidestCode[] = "9001", kTooWideCode[] = "9002";

// Goods of the widest price and of the first price too wide (or, for another field, of price 1.00
// and that value as their discount), 10 in stock, department 1.
inline void AddFixedFieldGoods(SqlTestDb& db, const FixedField& f, bool discount = false) {
    const std::pair<const char*, double> goods[] = {{kWidestCode, f.widest}, {kTooWideCode, f.tooWide}};
    for (const auto& [code, value] : goods)
        ASSERT_TRUE(db.Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                   " isMarkers, typeMarker) VALUES ('', '%s', 'Goods %s', %.2f, 1, %.2f, 10, 0, 0, 0, 0)",
                                   code, code, discount ? 1.0 : value, discount ? value : 0.0)));
}

// Checks a row: seen(code) has the device take the goods (asks for them, loads or prints them) and
// gives what it got of the field, or how it refused them. The widest must read as `widestSeen`,
// the other as `refusal`, and the log must name the refused goods (or, `whose` "клиента", the
// client of that code).
inline void CheckFixedField(const FixedField& f, const std::function<std::string(const std::string& code)>& seen,
                            const std::string& widestSeen, const std::string& refusal,
                            const std::function<std::string()>& log, const std::string& whose = "товара") {
    SCOPED_TRACE(std::string(f.family) + " " + f.field);
    EXPECT_EQ(seen(kWidestCode), widestSeen) << "the widest value did not arrive whole";
    EXPECT_EQ(seen(kTooWideCode), refusal) << "the first value too wide was not refused";
    EXPECT_NE(log().find(whose + " " + kTooWideCode + " не помещается в поле устройства"), std::string::npos)
        << "the log does not name the goods";
}

// Clients of the row's two values as their credit (or, `discount`, their discount).
inline void AddFixedFieldClients(SqlTestDb& db, const FixedField& f, bool discount = false) {
    const std::pair<const char*, double> clients[] = {{kWidestCode, f.widest}, {kTooWideCode, f.tooWide}};
    for (const auto& [code, value] : clients)
        ASSERT_TRUE(db.Exec(Format("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                                   " VALUES ('%s', 'Client %s', %.2f, %.2f, 0, '')",
                                   code, code, discount ? value : 0.0, discount ? 0.0 : value)));
}
