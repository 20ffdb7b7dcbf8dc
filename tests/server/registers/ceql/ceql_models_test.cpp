// The models of the family: their goods records, names and texts; a full and a marked SEND_PLU;
// the Integral's discount total before a card payment.
#include "tests/server/registers/ceql/ceql_fixture.h"

#include "common/format.h"
#include "common/text.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// A test picks its model through the type passed to StartServer; this class adds only the frame
// count that tells a full load from a marked one.
class CeqlModels : public CeqlTest {
protected:
    int ClearFrames() {
        int n = 0;
        // The explicit length of 5 is needed because the pattern starts with a zero byte, which
        // would end a plain literal at once. The count runs over all recorded frames, so it is a
        // running total for the test.
        for (const auto& f : reg->Frames()) n += f.tag == 0x77 && f.data == std::string("\x00\x1E\x0E\x11\x00", 5);
        return n;
    }
};

// Gives the name as the register should hold it. Upper-casing comes first because it works on 1251
// bytes, not 866 ones; resize then both cuts a long name and pads a short one with spaces.
std::string Field(const std::string& text, size_t width, bool ansi) {
    std::string s = Upper1251(text);
    if (!ansi) s = Cp1251ToCp866(s);
    s.resize(width, ' ');
    return s;
}

TEST_P(CeqlModels, EachModelLoadsGoodsInItsOwnRecord) {
    const struct {
        int eqType;
        const char* name;
        size_t width;
        bool ansi;
        bool numbered;   // the long record carries the list number
    } cases[] = {
        {25, "КСА \"ВМ 8014 СМ\"", 14, false, false},
        {44, "КСА \"ВМ 8106 СМ\"", 14, false, false},
        {65, "КСА \"БСТ-Микро-Люкс-Ф\"", 14, false, false},
        {71, "КСА \"Интеграл 105\"", 32, true, true},
        {70, "КСА \"Интеграл 301\"", 24, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eqType);
        // Each pass drops the server and the simulator, then resets the equipment and list marks,
        // so no model sees what an earlier one left.
        StopServer();
        reg.reset();
        ASSERT_TRUE(db->Exec("DELETE FROM equipment"));
        ASSERT_TRUE(db->Exec("UPDATE offlineplu SET flag = 1"));
        ASSERT_TRUE(db->Exec("UPDATE offlineplu SET q = 3.5 WHERE plu = '1234'"));
        StartServer(c.eqType);
        // An ASSERT failing inside StartServer leaves only that helper, so the test has to stop
        // itself here.
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(Command("GET_INFO:25"), std::string("OK:4711\t1\t") + c.name);
        ASSERT_EQ(Command("SEND_PLU:25"), "OK:") << Trace();
        auto goods = reg->GoodsTable();
        ASSERT_EQ(goods.size(), 2u);
        const auto& milk = goods[1234];
        EXPECT_EQ(milk.name, Field(kMilk, c.width, c.ansi));
        EXPECT_EQ(milk.price, 1250);
        EXPECT_EQ(milk.department, 2);
        EXPECT_EQ(milk.quantity, 3500);   // the list's quantity, in thousandths
        // Where the record has no list number, the simulator reports -1.
        EXPECT_EQ(milk.npp, c.numbered ? 1 : -1);
        if (c.eqType != 65) {
            EXPECT_EQ(milk.taxGroup, 1);
        }
    }
}

TEST_P(CeqlModels, AFullLoadClearsTheRegisterAndAMarkedOneChangesWhatItHas) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Command("SEND_PLU:25"), "OK:");
    EXPECT_EQ(ClearFrames(), 1);
    ASSERT_TRUE(db->Exec("UPDATE plu SET price = 13 WHERE plu = '1234'"));
    ASSERT_TRUE(db->Exec("UPDATE offlineplu SET flag = 1 WHERE plu = '1234'"));
    ASSERT_EQ(Command("SEND_PLU:25\t1"), "OK:") << Trace();
    // Still 1 in total: the first load's clear is counted again and the marked load added none.
    EXPECT_EQ(ClearFrames(), 1) << "a marked load keeps the register's goods";
    auto goods = reg->GoodsTable();
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(goods[1234].price, 1300);
    EXPECT_EQ(goods[1234].changes, 1) << "the existing code was sent again as a change";
}

// Fifteen nines exceed 281474976710655, the most that the six code bytes of a lookup answer can
// hold.
TEST_P(CeqlModels, AGoodsCodeTheRegisterCannotHoldIsRefused) {
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '999999999999999', 'Big', 1, 1, 1, 0, 0, 0, 0)"));
    AddOfflinePlu(3, "999999999999999");
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // Only the prefix is compared, so the wording of the error is left open.
    EXPECT_EQ(Command("SEND_PLU:25").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(reg->GoodsTable().count(999999999999999ULL), 0u);
}

TEST_P(CeqlModels, TheIntegralPrintsItsDiscountTotalBeforeACardPayment) {
    StartServer(71);
    ASSERT_FALSE(HasFatalFailure());
    // 2.000 pieces at 12.50 make 25.00; the returned value ties the 2.50 discount to this sale.
    const int milk = reg->AddSale(1234, 2000, 1250, 2500, 2);
    reg->AddDiscount(milk, 250, true);
    auto a = reg->Pay(2, 0);
    ASSERT_TRUE(a.ended) << Trace();
    const auto printed = reg->Printed();
    ASSERT_EQ(printed.size(), 2u) << Trace();
    EXPECT_EQ(printed[0], "ИТОГ СКИДОК/НАЦЕНОК");
    EXPECT_EQ(printed[1], "-2.50");
    // Comment lines (00 26), not receipt lines; the value right-aligned in the print width.
    bool right = false;
    // Printed() gives the value without its padding, so the alignment is checked in the raw
    // frames: after the six header bytes, 24 spaces and "-2.50 " fill 30 columns.
    for (const auto& f : reg->Frames())
        if (f.data.rfind(std::string("\x00\x26\x0C\x01\x11\x1E", 6), 0) == 0)
            right = right || f.data.substr(6) == std::string(24, ' ') + "-2.50 ";
    EXPECT_TRUE(right) << Trace();
}

TEST_P(CeqlModels, SixteenByteRecordsCarryTheGoodsGroupAndLongReceiptNumbers) {
    ASSERT_TRUE(db->Exec("UPDATE plu SET pluGroup = -3 WHERE plu = '5678'"));
    longRecords = true;
    StartServer(70);
    ASSERT_FALSE(HasFatalFailure());
    // 17 bytes, the group byte, the name in 24 characters
    const struct {
        uint64_t code;
        char group;
    } cases[] = {{1234, '\x01'}, {5678, '\x02'}};
    for (const auto& c : cases) {
        auto a = reg->Lookup(c.code);
        // The size is asserted first because the group at offset 17 and the name from 18 are read
        // without further checks; the whole is 42 bytes.
        ASSERT_EQ(a.goods.size(), 17u + 1 + 24) << c.code;
        EXPECT_EQ(a.goods[17], c.group) << c.code;
        EXPECT_EQ(a.goods.substr(18), Field(c.code == 1234 ? kMilk : kBread, 24, false));
    }
    reg->AddSale(1234, 1000, 1250, 1250, 2);
    reg->AddPayment(1, 1250);
    // 70000 does not fit 16 bits: cut to two bytes it would be stored as 4464.
    reg->AddReceiptClose(3, 70000, 2026, 12, 31, 23, 59, 58);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    // Two rows are expected, the sale and the payment, and a null sFlag marks them as belonging to
    // a closed receipt. The wait allows for rows stored after the OK.
    ASSERT_TRUE(WaitFor([&] { return db->Count("SELECT COUNT(*) FROM history WHERE eqId = 25 AND ticketNumber = '70000'"
                                               " AND operator = 3 AND sFlag IS NULL") == 2; }, 5s, 20ms));
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE eqId = 25 AND operationType = 1").substr(0, 19),
              "2026-12-31 23:59:58");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlModels, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
