// The Ditron registers end to end: goods requests answered from the database, journal records
// turned into history (on-line and through GET_HISTORY), goods written into the register.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using sim::DitronSim;

namespace {

constexpr int kEqId = 22;
constexpr size_t L = DitronSim::kSumWidth;

std::string Code(uint64_t code) { return DitronSim::Bcd(code, DitronSim::kCodeWidth); }
std::string Sum(uint64_t v) { return DitronSim::Bcd(v, L); }

// Journal records.
std::string Start(int client, int op) { return "\x0D"s + DitronSim::Bcd(client, 2) + DitronSim::Bcd(op, 1); }
std::string Sale(uint8_t flags, uint64_t code, uint8_t dept, uint64_t thousandths, uint64_t amount) {
    return std::string(1, char(3 | flags)) + Code(code) + char(dept) + Sum(thousandths) + Sum(amount);
}
std::string SaleWithDiscount(uint64_t code, uint8_t dept, uint64_t thousandths, uint64_t amount, bool negative,
                             uint64_t discount) {
    return Sale(0, code, dept, thousandths, amount) + "\0\0"s + char(negative ? 0 : 1) + Sum(discount);
}
std::string FreeSale(uint8_t dept, uint64_t thousandths, uint64_t amount) {
    return "\x02"s + char(dept) + Sum(thousandths) + Sum(amount);
}
std::string Payment(uint8_t type, uint64_t amount) { return "\x07"s + char(type + 1) + Sum(amount); }
std::string Close(uint16_t ticket, uint64_t total, bool negative) {
    std::string t = Sum(total);
    if (negative) t[0] = char(uint8_t(t[0]) | 0xD0);
    return "\x04"s + DitronSim::Bcd(ticket, 2) + t + DitronSim::Bcd(12, 1) + DitronSim::Bcd(12, 1) +
           DitronSim::Bcd(26, 1) + DitronSim::Bcd(18, 1) + DitronSim::Bcd(5, 1);
}

}  // namespace

class DitronTest : public RegisterTest<DitronSim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"ditron.event", 80}});
        AnswerTimeouts({{"ditron.line", 500}, {"ditron.answer", 500}});
        ASSERT_TRUE(OpenPort("COM7"));
        struct {
            const char* plu;
            const char* name;
            double price;
            int department;
            const char* discount;
            int marked;
        } goods[] = {{"482000000001", "Масло", 12.5, 2, "0", 1}, {"77", "Tea", 40, 3, "-10", 0},
                     {"78", "Soap", 5, 1, "NULL", 0}};
        int npp = 1;
        for (const auto& g : goods) {
            ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                        " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, %s, 10, 0, 0, 0, 0)",
                                        g.plu, g.name, g.price, g.department, g.discount)));
            ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %d)", kEqId,
                                        npp++, g.plu, g.marked)));
        }
    }
    void StartRegister(int type, int mode) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = type;
        row.mode = mode;
        row.portNumber = "COM7";
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<DitronSim>(*pty, type == 60, "DT000042");
        StartWith(row);
        ASSERT_TRUE(reg->WaitIdentified());
    }
    bool Send(char letter, const std::string& data) {
        const size_t n = sent++;
        reg->Queue(letter, data);
        return reg->WaitDone(n);
    }
    // A journal record is acknowledged before it is stored; the answer to a B after it shows
    // that the server has handled it (one frame at a time).
    bool SendRecord(const std::string& record) {
        if (!Send('Y', record)) return false;
        return Send('B', "");
    }
    std::string Reply() { return reg->ReplyTo(sent - 1); }

    size_t sent = 0;
};

TEST_P(DitronTest, GoodsRequestsAreAnsweredFromTheDatabase) {
    StartRegister(22, 1);
    auto name = [](const char* text) { return Format("%-19.19s", Cp1251ToCp866(text).c_str()) + '\0'; };
    struct {
        const char* what;
        std::string request, answer;
    } cases[] = {
        {"found, no discount", Code(482000000001) + DitronSim::Bcd(1000, 4),
         "F"s + Code(482000000001) + "\x00\x00\x02"s + Sum(1250) + name("МАСЛО")},
        {"a discount of -10 %", Code(77), "F"s + Code(77) + "\x01\x00\x03"s + Sum(4000) + name("TEA") +
                                              DitronSim::Bcd(400, 4) + name("СУММА СКИДКИ")},
        {"a text code", "\xFF"s + "78                  ", "F\xFF"s + "78                  " + "\x00\x00\x01"s + Sum(500) +
                                                               name("SOAP")},
        {"not enough stock", Code(482000000001) + DitronSim::Bcd(11000, 4), "NHET OCT"},
        {"unknown goods", Code(999), "NHETU"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Send('F', c.request)) << c.what;
        EXPECT_EQ(sim::Hex(Reply()), sim::Hex(c.answer)) << c.what;
    }
    ASSERT_TRUE(Send('B', ""));
    EXPECT_EQ(Reply(), "B");
}

// The answer's price is packed decimal of the width the register gave: a wider one is not cut to
// its last digits, the goods are not found.
TEST_P(DitronTest, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Ditron", "price");
    AddFixedFieldGoods(*db, f);
    StartRegister(22, 1);
    CheckFixedField(
        f,
        [&](const std::string& code) {
            if (!Send('F', Code(std::stoull(code)) + DitronSim::Bcd(1000, 4))) return std::string("no answer");
            const std::string a = Reply();
            // "F", the code, discount sign, 0 and department, then the price
            return a == "NHETU" ? std::string("not found") : sim::Hex(a.substr(10, DitronSim::kPriceWidth));
        },
        "99 99 99 99 99", "not found", [&] { return LogText(); });
}

TEST_P(DitronTest, JournalRecordsBecomeHistory) {
    StartRegister(22, 1);
    ASSERT_TRUE(SendRecord(Start(501, 3)));
    ASSERT_TRUE(SendRecord(SaleWithDiscount(482000000001, 2, 2000, 2225, true, 275)));
    EXPECT_EQ(History("plu = '482000000001' AND q = 2 AND summa = 25 AND operationType = 1 AND operator = 3"
                      " AND clientCode = '501' AND factoryNumber = 'DT000042'"), 1);
    EXPECT_EQ(History("operationType = 2 AND summa = -2.75 AND sFlag = '+'"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '482000000001'"), 8);
    ASSERT_TRUE(SendRecord(FreeSale(4, 1000, 300)));
    EXPECT_EQ(History("department = 4 AND plu IS NULL AND summa = 3"), 1);
    // A storno (bit 7) is negative; with bit 6 as well the sign turns back and event 1 is written.
    ASSERT_TRUE(SendRecord(Sale(0x80, 78, 1, 1000, 500)));
    EXPECT_EQ(History("plu = '78' AND q = -1 AND summa = -5"), 1);
    ASSERT_TRUE(SendRecord(Sale(0xC0, 78, 1, 1000, 500)));
    EXPECT_EQ(History("plu = '78' AND q = 1 AND summa = 5"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 1"), 1);
    ASSERT_TRUE(SendRecord(Payment(0, 2250)));
    ASSERT_TRUE(SendRecord(Payment(0, 2250)));   // after a payment row: nothing
    EXPECT_EQ(History("operationType = 4 AND summa = 22.5 AND paymentType = 0"), 1);
    ASSERT_TRUE(SendRecord(Close(15, 2250, false)));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '15' AND documentType = 0"), 6);
    EXPECT_EQ(History("hDate >= '2026-12-12 18:05:00' AND hDate < '2026-12-12 18:06:00'"), 6);
    // The goods rows come to 25.25, the register says 22.50: event 3, and the receipt closes.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '15'"), 1);
    // A return closed with a register total of 0 is rolled back.
    ASSERT_TRUE(SendRecord(Sale(0x80, 78, 1, 2000, 1000)));
    ASSERT_TRUE(SendRecord(Close(16, 0, false)));
    EXPECT_EQ(History("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 2"), 1);
}

TEST_P(DitronTest, SendPluWritesGoodsAndReplacesWhatIsThere) {
    StartRegister(60, 0);
    reg->AddGoods("482000000001", {"OLD", 1, 100});
    reg->AddGoods("55", {"KEPT", 1, 100});
    // Marked goods only: nothing is cleared, and goods already there are replaced.
    EXPECT_EQ(Command("SEND_PLU:22\t1"), "OK:") << LogText();
    auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(goods.at("482000000001").name, "Масло");   // the 258 takes names as they are
    EXPECT_EQ(goods.at("482000000001").price, 1250u);
    EXPECT_EQ(goods.at("482000000001").tax, 2);
    // All goods: the register's table is cleared first.
    EXPECT_EQ(Command("SEND_PLU:22"), "OK:") << LogText();
    goods = reg->Goods();
    EXPECT_EQ(goods.size(), 3u);
    EXPECT_EQ(goods.count("55"), 0u);
}

TEST_P(DitronTest, OnLineTheRegisterRefusesGoodsParametersAndJournalWithNothingSent) {
    StartRegister(22, 1);
    reg->AddGoods("55", {"KEPT", 1, 100});
    const size_t commands = reg->Commands();
    for (const char* command : {"SEND_PLU:22", "SEND_PLU:22\t1", "GET_HISTORY:22"})
        EXPECT_EQ(Command(command), "ERROR:КСА не в offline режиме") << command;
    EXPECT_EQ(reg->Commands(), commands);
    EXPECT_EQ(reg->Goods().count("55"), 1u);   // no clear reached the register
    EXPECT_EQ(db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kEqId)), 1);
    // The factory number is no off-line command.
    EXPECT_EQ(Command("GET_INFO:22"), "OK:DT000042\t1\tКСА \"Ditron EU200CS\"");
}

TEST_P(DitronTest, GetHistoryReadsTheJournalAndGetInfoTheFactoryNumber) {
    StartRegister(22, 0);
    reg->SetJournal({Start(0, 1), Sale(0, 77, 3, 1000, 3600), Payment(1, 3600), Close(7, 3600, false)});
    EXPECT_EQ(Command("GET_HISTORY:22"), "OK:") << LogText();
    EXPECT_EQ(reg->JournalLeft(), 0u);
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '7'"), 2);
    EXPECT_EQ(History("operationType = 4 AND paymentType = 1 AND summa = 36"), 1);
    EXPECT_EQ(Command("GET_INFO:22"), "OK:DT000042\t1\tКСА \"Ditron EU200CS\"");
}

TEST_P(DitronTest, LinkFaults) {
    StartRegister(22, 0);
    // A refused frame comes again unchanged.
    reg->NakNext();
    EXPECT_EQ(Command("SEND_PLU:22\t1"), "OK:") << LogText();
    EXPECT_EQ(reg->Repeats(), 1u);
    // A frame with a wrong check is neither acknowledged nor answered.
    std::this_thread::sleep_for(200ms);
    const size_t acks = reg->Acks();
    reg->CorruptNext();
    reg->Queue('B', "");
    EXPECT_FALSE(reg->WaitDone(sent++, 500ms));
    EXPECT_EQ(reg->Acks(), acks);
    // Only the silence is waited out short.
    ShortenTimeouts({{"ditron.line", 500}, {"ditron.answer", 500}});
    reg->SetSilent(true);
    EXPECT_EQ(Command("SEND_PLU:22"), "ERROR:Оборудование не отвечает");
}

TEST_P(DitronTest, ARegisterThatHangsUpLeavesTheServerRunning) {
    StartRegister(22, 0);
    MapSerialPort("COM7", "/nonexistent/ditron");
    reg.reset();
    pty->HangUp();
    std::string last;
    EXPECT_TRUE(WaitFor([&] { return (last = Command("SEND_PLU:22")) == "ERROR:Оборудование 22 не работает."; })) << last << LogText();
    EXPECT_EQ(Command("GET_HISTORY:22").rfind("ERROR:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DitronTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class DitronBackends : public DitronTest {};
TEST_P(DitronBackends, JournalRecordsBecomeHistory) {
    StartRegister(22, 1);
    ASSERT_TRUE(SendRecord(Sale(0, 77, 3, 1000, 3600)));
    ASSERT_TRUE(SendRecord(Close(3, 3600, false)));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '3' AND plu = '77'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(DitronBackends);
