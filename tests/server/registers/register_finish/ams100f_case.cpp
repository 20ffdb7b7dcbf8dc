// The AMS-100F register on a serial line: each answer waits in the link's exchange slot for the
// register's next addressing, and a scan takes two messages (the goods request, then the sale of
// the goods answered). The register keeps its acknowledgement of the goods answer (busy) while
// its device is made again; the sale is reported after it, to the device made next.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

#include "common/format.h"
#include "server/registers/ams100f/ams100f.h"
#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/sim/posintellect/posintellect_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 11;
constexpr int kVideoId = 111;
constexpr uint8_t kAddress = 9;

// The register's row as stored.
FamilyRow Ams100Row() {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 11;
    row.version = 1;
    row.netNumber = kAddress;
    row.portNumber = "COM62";
    row.parity = 3;
    return row;
}

// The register's row (again, once deleted).
void AddAms100RowOnly(FinishTest& t) { t.AddEquipment(Ams100Row()); }

// The register's row and the pty behind its port; none when the pty could not be made.
std::unique_ptr<sim::PtyPair> AddAms100Row(FinishTest& t) {
    auto pty = t.OpenSerialPty("COM62");
    if (!pty) return nullptr;
    AddAms100RowOnly(t);
    return pty;
}

class Ams100Register : public FinishRegister {
public:
    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        // The kept acknowledgement stays well inside the link's time-out, after which the link
        // would start over.
        t.ShortenTimeouts({{"ams100f.event", 3000}, {"ams100f.phase_switch", 10}});
        pty = AddAms100Row(t);
        ASSERT_TRUE(pty);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Ams100Sim>(*pty, kAddress, 1);
        reg->SetIdentity("12345678", "345678");
        t.WatchViolations(reg->ViolationRecord());
    }

    void Begin(FinishTest&) override {
        reg->HoldAnswerTo(kAmsGoods);
        reg->Scan("1234");
        ASSERT_TRUE(reg->WaitAnswerHeld());
    }
    void Release(FinishTest&) override { reg->ReleaseAnswer(); }
    // The sale is reported to the device made next, which stores it with the goods answered.
    bool Answered(FinishTest& t) override {
        return Sold(0) && WaitFor([&] { return Recorded(t) == 1; }, 10s, 10ms);
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5",
                                   kEqId));
    }
    bool ServedAgain(FinishTest& t) override {
        reg->Scan("1234");
        return Sold(1) && WaitFor([&] { return Recorded(t) == 2; }, 10s, 10ms);
    }

private:
    // The nth scan got its goods answer, and the sale the register then reported got the end of
    // its exchange.
    bool Sold(size_t nth) {
        return WaitFor([&] {
            const std::string goods = reg->ReplyTo(kAmsGoodsRequest, nth);
            return !goods.empty() && uint8_t(goods[0]) == kAmsGoods &&
                   reg->ReplyTo(kAmsSale, nth) == std::string(1, char(kAmsEnd));
        }, 15s, 10ms);
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Ams100Sim> reg;
};

FinishCaseRegistrar g_ams100f("AMS-100F, answers sent at the next addressing",
                              [] { return std::make_unique<Ams100Register>(); });

// The register alone in the table (row 11 on COM62), and a video feed shown its receipts when
// asked for, once the server runs.
struct LoneAms100 {
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::PosIntellectSim> video;
    std::unique_ptr<sim::Ams100Sim> reg;

    void Start(FinishTest& t, const std::function<void()>& startServer, bool withVideo = false) {
        t.ShortenTimeouts({{"ams100f.phase_switch", 10}});
        pty = AddAms100Row(t);
        ASSERT_TRUE(pty);
        if (withVideo) video = AddVideoFeed(t, kVideoId, kEqId);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Ams100Sim>(*pty, kAddress, 1);
        reg->SetIdentity("12345678", "345678");
        t.WatchViolations(reg->ViolationRecord());
        startServer();
    }
};

}  // namespace

// The register was answered the goods of a scan and reports their sale only after its device was
// made again (the cashier is slow): the rebuild does not wait for it, and the device made next
// stores the sale with the goods answered.
TEST_P(FinishTest, AnAms100SaleReportedAfterARebuildIsStoredWithTheGoodsAnswered) {
    LoneAms100 lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    sim::Ams100Sim& reg = *lone.reg;

    reg.KeepNextSale();
    reg.Scan("1234");
    ASSERT_TRUE(reg.WaitSaleKept());
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    reg.ReportSale();
    EXPECT_TRUE(WaitFor([&] { return reg.ReplyTo(kAmsSale) == std::string(1, char(kAmsEnd)); }, 15s, 10ms));
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5",
                                 kEqId)) == 1;
    }, 10s, 10ms));
}

// The same sale reported late: the device made next has read the register's identity and polled
// it five times (polls 100 ms apart here, a second as designed) before the register reports it.
// The goods answered wait in the conversation without a bound: the sale is stored once with them.
TEST_P(FinishTest, AnAms100SaleReportedLateAfterARebuildIsStoredOnceWithTheGoodsAnswered) {
    LoneAms100 lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    sim::Ams100Sim& reg = *lone.reg;

    reg.KeepNextSale();
    reg.Scan("1234");
    ASSERT_TRUE(reg.WaitSaleKept());
    ShortenTimeouts({{"ams100f.event", 100}});
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    const auto polls = [&] {
        const std::vector<std::string> frames = reg.Requests();
        return std::count_if(frames.begin(), frames.end(),
                             [](const std::string& f) { return !f.empty() && uint8_t(f[0]) == kAmsPoll; });
    };
    const auto before = polls();
    ASSERT_TRUE(WaitFor([&] { return polls() >= before + 5; }, 15s, 5ms));
    reg.ReportSale();
    EXPECT_TRUE(WaitFor([&] { return reg.ReplyTo(kAmsSale) == std::string(1, char(kAmsEnd)); }, 15s, 10ms));
    const auto sold = [&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5",
                                 kEqId));
    };
    EXPECT_TRUE(WaitFor([&] { return sold() == 1; }, 10s, 10ms));
    EXPECT_EQ(sold(), 1);
    EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
}

// The receipt the register rings up outlives its device: the linked video feed is shown its start
// once, before a rebuild, and not again after it. After its close the row deleted drops nothing
// the register was in the middle of (no drop line); made again for a new row, a sale opens the
// next receipt, and the process's stop logs its drop.
TEST_P(FinishTest, AnAms100ReceiptOutlivesARebuildAndItsDropIsLoggedOnlyWhileOpen) {
    LoneAms100 lone;
    lone.Start(*this, [&] { StartServer(); }, /*withVideo=*/true);
    ASSERT_FALSE(HasFatalFailure());
    sim::Ams100Sim& reg = *lone.reg;
    const sim::PosIntellectSim* video = lone.video.get();
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", kEqId, where.c_str()));
    };

    reg.Scan("1234");
    ASSERT_TRUE(WaitFor([&] { return rows("plu = '1234'") == 1; }, 15s, 10ms));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    reg.Scan("1234");
    ASSERT_TRUE(WaitFor([&] { return rows("plu = '1234'") == 2; }, 15s, 10ms));
    reg.CloseReceipt();
    ASSERT_TRUE(WaitFor([&] { return rows("sFlag IS NULL AND operationType = 4") == 1; }, 15s, 10ms));
    ASSERT_TRUE(WaitFor([&] { return FeedShown(*video, 60) == 1; }, 10s, 10ms));
    EXPECT_EQ(FeedShown(*video, 51), 1u);
    EXPECT_EQ(DeleteRow(kEqId), "OK:");
    EXPECT_FALSE(DropLogged(kEqId));

    AddAms100RowOnly(*this);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    reg.Scan("1234");
    ASSERT_TRUE(WaitFor([&] { return rows("plu = '1234'") == 3; }, 15s, 10ms));
    StopTable();
    EXPECT_TRUE(DropLogged(kEqId));
}
// The register's identity, read once from its memory, goes on with the device made next: the sale
// the register reports at that device's first poll carries its factory number.
TEST_P(FinishTest, AnAms100FactoryNumberGoesOnWithTheDeviceMadeNext) {
    LoneAms100 lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    sim::Ams100Sim& reg = *lone.reg;
    ASSERT_TRUE(WaitFor([&] { return Command(Format("GET_INFO:%d", kEqId)).rfind("OK:12345678\t1", 0) == 0; },
                        10s, 20ms));

    reg.KeepNextSale();
    reg.Scan("1234");
    ASSERT_TRUE(reg.WaitSaleKept());
    // The device ending polls no more: the sale goes to the first poll of the device made next.
    ASSERT_TRUE(BeginEnding(kEqId));
    reg.ReportSale();
    EXPECT_EQ(FinishEnding(), "OK:");
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                 " factoryNumber = '12345678'", kEqId)) == 1;
    }, 15s, 10ms));
}

// The row's variant (its memory map) is changed with another register on the line, the row saved,
// reloaded, or deleted and added again, while the register before was in the middle of a receipt.
// The device made next reads the identity of the register at its own variant's addresses before
// it polls, as at its start: GET_INFO and the rows carry the new register's number. The old one's
// receipt stays kept for it until the stop, which drops it (logged). Its open row, which it will
// never close on this row, is voided when the new register is read: gone with its stock given
// back, event 2 with its number, logged once; the new register's receipt (numbered as the old
// one's) is its own sale alone, its total matching.
TEST_P(FinishTest, AnAms100RowChangedToAnotherVariantReadsTheIdentityAtItsAddresses) {
    struct Replacement {
        int variant;
        const char* factory;
        const char* identity2;
        uint16_t factoryAt, identity2At;
    };
    const Replacement replacements[] = {
        {2, "87654321", "765432", 0x4B45, 0x4AFB},
        {3, "11223344", "223344", 0x4B25, 0x4ADB},
        {1, "55667788", "667788", 0x4A1C, 0x4ADB},
    };
    LoneAms100 lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 11;
    row.netNumber = kAddress;
    row.portNumber = "COM62";
    row.parity = 3;
    const auto info = [&](const char* factory) {
        return WaitFor([&] { return Reply(Format("GET_INFO:%d", row.eqId)).rfind(Format("OK:%s\t1", factory), 0) == 0; }, 10s, 20ms);
    };
    const auto sales = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND %s", row.eqId,
                                 where.c_str()));
    };
    ASSERT_TRUE(info("12345678"));

    const size_t drops = DropsLogged();
    std::string was = "12345678";
    double stock = 100;
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        const Replacement& r = replacements[i];
        SCOPED_TRACE(kRenewals[i].name);
        lone.reg->Scan("1234");
        ASSERT_TRUE(WaitFor([&] { return sales("1 = 1") == 1; }, 15s, 10ms));
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), --stock);
        row.version = r.variant;
        RenewRow(row, kRenewals[i].how, [&] {
            lone.reg = std::make_unique<sim::Ams100Sim>(*lone.pty, kAddress, r.variant);
            lone.reg->SetIdentity(r.factory, r.identity2);
            WatchViolations(lone.reg->ViolationRecord());
        });
        EXPECT_TRUE(info(r.factory)) << "the identity was not read at the variant's addresses";
        const auto read = [&](uint16_t at, uint8_t count) {
            const std::string request{char(kAmsReadMemory), char(at & 0xFF), char(at >> 8), char(count)};
            return lone.reg->WaitForRequest([&](const std::string& r) { return r == request; });
        };
        EXPECT_TRUE(read(r.factoryAt, 4));
        EXPECT_TRUE(read(r.identity2At, 3));
        lone.reg->Scan("1234");
        EXPECT_TRUE(WaitFor([&] { return sales(Format("factoryNumber = '%s'", r.factory)) == 1; }, 15s, 10ms));
        EXPECT_EQ(DropsLogged(), drops) << "the old register's receipt was dropped, not kept for it";
        // The new register's receipt is closed before the next one comes.
        lone.reg->CloseReceipt();
        ASSERT_TRUE(WaitFor([&] {
            return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4 AND"
                                     " sFlag IS NULL", row.eqId)) == 1;
        }, 15s, 10ms));
        // The old register's open row stays open under its number, its stock taken, for it.
        const bool sameRow = kRenewals[i].how != Renew::Readded;
        if (sameRow) {
            EXPECT_EQ(sales(Format("sFlag IS NOT NULL AND factoryNumber = '%s'", was.c_str())), 1)
                << "the old register's open row";
        }
        EXPECT_EQ(sales(Format("sFlag IS NULL AND factoryNumber = '%s'", r.factory)), 1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), --stock);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", row.eqId)), 0)
            << "the new register's total matched its rows";
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", row.eqId)), 0);
        EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + was), 0u);
        was = r.factory;
        ASSERT_TRUE(Db().Exec(Format("DELETE FROM history WHERE eqId = %d", row.eqId)));
    }
    // Each register replaced on the cable kept its open receipt until the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(kRenewals));
}

// The register read by row 11's device is replaced on its cable and turns up on row 12's line,
// where row 12's device reads it: its conversation goes there. Row 11's device reads both parts of
// the identity of the register now on its cable before it polls again, so GET_INFO and its sale
// carry that register's factory number (not none, not the one that left).
TEST_P(FinishTest, AnAms100DeviceWhoseRegisterWasReadElsewhereReadsWhoIsOnItsLine) {
    LoneAms100 lone;
    FamilyRow other;
    other.eqId = kEqId + 1;
    other.eqType = 11;
    other.version = 1;
    other.netNumber = kAddress;
    other.portNumber = "COM63";
    other.parity = 3;
    std::unique_ptr<sim::PtyPair> secondPty;
    lone.Start(*this, [&] {
        // Row 12's cable has no register yet.
        secondPty = AddSerialRegister(other);
        ASSERT_TRUE(secondPty);
        ShortTwinSpan();
        StartServer();
    });
    ASSERT_FALSE(HasFatalFailure());
    const auto info = [&](int eqId, const char* factory) {
        return WaitFor([&] { return Reply(Format("GET_INFO:%d", eqId)).rfind(Format("OK:%s\t1", factory), 0) == 0; },
                       10s, 20ms);
    };
    const auto sales = [&](int eqId, const char* factory) {
        return WaitFor([&] {
            return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                     " factoryNumber = '%s'", eqId, factory)) == 1;
        }, 15s, 10ms);
    };
    ASSERT_TRUE(info(kEqId, "12345678"));
    // The factory number shows after the first read: the device polls only once it has both.
    ASSERT_TRUE(lone.reg->WaitForRequest([](const std::string& r) { return r == std::string(1, '\x0E'); }));

    // Row 11's cable is silent while its register is carried to row 12's (the device asks into the
    // silence once it has taken what the register said last); another register then takes row 11's
    // cable (the simulator stays: one left mid-exchange would take the address of a frame the next
    // one gets).
    lone.reg->SetSilent(true);
    ASSERT_TRUE(WaitFor([&] { return lone.reg->UnheardBytes() > 0; }, 10s, 5ms));
    PastTwinSpan();
    lone.reg->SetIdentity("11223344", "223344");
    sim::Ams100Sim moved(*secondPty, kAddress, 1);
    moved.SetIdentity("12345678", "345678");
    WatchViolations(moved.ViolationRecord());
    ASSERT_TRUE(info(other.eqId, "12345678"));
    lone.reg->SetSilent(false);
    moved.Scan("1234");
    EXPECT_TRUE(sales(other.eqId, "12345678"));

    EXPECT_TRUE(info(kEqId, "11223344")) << "the register put on row 11's cable was not read";
    lone.reg->Scan("1234");
    EXPECT_TRUE(sales(kEqId, "11223344"));
}

// The register on the cable answers the first read of its identity (the factory number), then
// stops answering (it is taken off the cable) and another one takes its place. The link's
// time-out starts the read over: GET_INFO and the sale's row carry the new register's number, and
// both parts were read from it, factory number first; never one register's half with the other's.
TEST_P(FinishTest, AnAms100ReplacedBetweenTheTwoReadsOfItsIdentityIsReadWhole) {
    ShortenTimeouts({{"ams100f.event", 500}});
    LoneAms100 lone;
    lone.Start(*this, [&] {
        lone.reg->SilenceAfter(kAmsReadMemory);
        StartServer();
    });
    ASSERT_FALSE(HasFatalFailure());
    sim::Ams100Sim& reg = *lone.reg;
    const auto read = [](uint16_t at, uint8_t count) {
        return std::string{char(kAmsReadMemory), char(at & 0xFF), char(at >> 8), char(count)};
    };
    const std::string factoryRead = read(0x4A1C, 4), identity2Read = read(0x4ADB, 3);
    // The simulator records the frame and goes silent under one lock: the first register's part
    // is all the device got from it. The address of the second read went unheard, so the link
    // times out whenever the next register speaks.
    ASSERT_TRUE(reg.WaitForRequest([&](const std::string& r) { return r == factoryRead; }));
    const size_t firstRegister = reg.RequestCount();
    ASSERT_TRUE(WaitFor([&] { return reg.UnheardBytes() > 0; }, 10s, 5ms));
    reg.SetIdentity("11223344", "223344");
    reg.SetSilent(false);

    EXPECT_TRUE(WaitFor([&] { return Reply(Format("GET_INFO:%d", kEqId)).rfind("OK:11223344\t1", 0) == 0; }, 10s,
                        20ms))
        << "the register now on the cable was not read from its first part";
    reg.Scan("1234");
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                 " factoryNumber = '11223344'", kEqId)) == 1;
    }, 15s, 10ms));
    const std::vector<std::string> requests = reg.Requests();
    const auto from = requests.begin() + std::ptrdiff_t(firstRegister);
    const auto factory = std::find(from, requests.end(), factoryRead);
    EXPECT_TRUE(factory != requests.end() && std::find(factory, requests.end(), identity2Read) != requests.end())
        << "both parts were not read from the new register, factory number first";
}

// Register X scans a milk (its row left open) and another register takes its cable, the row saved
// again: one whose factory number was never written (zeros) but whose second identity was. It is
// another register: X's open row stays open under X's number for X, and its receipt is its own
// sale alone. Zeros are no number: GET_INFO carries none, and its rows carry "#" and its second
// identity (its kind's two digits first), which tells it apart, also from an X of zeros whose
// second identity is another.
namespace {

void AnotherAms100WithoutAFactoryNumber(FinishTest& t, const char* xFactory, const char* xSecond,
                                        const std::string& xRows) {
    LoneAms100 lone;
    lone.Start(t, [&] { t.StartServer(); });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto sales = [&](const std::string& where) {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND %s", kEqId,
                                   where.c_str()));
    };
    const auto polled = [&] {
        return lone.reg->WaitForRequest([](const std::string& r) { return r == std::string(1, '\x0E'); });
    };
    FamilyRow row = Ams100Row();
    t.RenewRow(row, Renew::Update, [&] {
        lone.reg = std::make_unique<sim::Ams100Sim>(*lone.pty, kAddress, 1);
        lone.reg->SetIdentity(xFactory, xSecond);
        t.WatchViolations(lone.reg->ViolationRecord());
    });
    ASSERT_TRUE(polled()) << "the device never polled after reading who X is";
    lone.reg->Scan("1234");
    ASSERT_TRUE(WaitFor([&] { return sales(xRows + " AND sFlag IS NOT NULL") == 1; }, 15s, 10ms));

    t.RenewRow(row, Renew::Update, [&] {
        lone.reg = std::make_unique<sim::Ams100Sim>(*lone.pty, kAddress, 1);
        lone.reg->SetIdentity("00000000", "998877");
        t.WatchViolations(lone.reg->ViolationRecord());
    });
    ASSERT_TRUE(polled()) << "the device never polled after reading who is on its line";
    lone.reg->Scan("1234");
    ASSERT_TRUE(WaitFor([&] { return sales("factoryNumber = '#20998877'") == 1; }, 15s, 10ms));
    lone.reg->CloseReceipt();
    ASSERT_TRUE(WaitFor([&] {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4 AND sFlag IS NULL",
                                   kEqId)) == 1;
    }, 15s, 10ms));
    EXPECT_EQ(sales(xRows + " AND sFlag IS NOT NULL"), 1) << "X's open row, left for it";
    EXPECT_EQ(sales("sFlag IS NULL"), 1) << "the receipt took X's row";
    EXPECT_EQ(t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND factoryNumber = '00000000'", kEqId)),
              0);
    EXPECT_DOUBLE_EQ(t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 98) << "X's goods given back";
    EXPECT_EQ(t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", kEqId)), 0);
    EXPECT_EQ(t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0)
        << "the receipt's total matched its rows";
    EXPECT_EQ(Occurrences(t.LogText(), "Незакрытый чек регистратора"), 0u);
    EXPECT_EQ(t.Reply(Format("GET_INFO:%d", kEqId)).find("00000000"), std::string::npos);
}

}  // namespace

TEST_P(FinishTest, AnAms100WhoseFactoryNumberIsZerosIsAnotherRegisterWithoutANumber) {
    AnotherAms100WithoutAFactoryNumber(*this, "12345678", "345678", "factoryNumber = '12345678'");
}

TEST_P(FinishTest, TwoAms100sWhoseFactoryNumbersAreZerosAreTwoRegistersByTheirSecondIdentities) {
    AnotherAms100WithoutAFactoryNumber(*this, "00000000", "112233", "factoryNumber = '#20112233'");
}

namespace {

// An AMS-100F whose sales stay open until its closed-receipt message; the device reads who it is
// (factory number and second identity) from its memory, and its rows carry the factory number.
// It numbers its receipts itself: each register from a hundred of its own.
class Ams100OpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"11000001", "11000002", "11000003", "11000004", "11000005", "11000006"};
    }
    std::string Ticket(int) const override { return Format("%u", m_closed); }
    std::string LogPrefix(const std::string& number) const override { return "[АМС-100Ф (" + number + ")]"; }
    long ClosedRows() const override { return 2; }   // the sale and the payment
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"ams100f.phase_switch", 10}});
        m_row = Ams100Row();
        m_row.eqId = 41;
        m_row.portNumber = "COM141";
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    // Zeros in both parts of its identity: none, which the device logs once it has read it.
    std::string NoNumber() const override { return "00000000"; }
    bool Identified(FinishTest& t) override {
        if (m_number.find_first_not_of('0') != std::string::npos) return t.RegisterKnown(m_row.eqId, m_number);
        const std::string nameless = Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", m_row.eqId);
        return WaitFor([&] { return Occurrences(t.LogText(), nameless) > 0; }, 10s, 10ms);
    }
    // The same register after a restart goes on with its receipt; one put back goes on in its own
    // numbering.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        if (m_reg && number == m_number) return;
        m_receipts.emplace(number, 100 * unsigned(std::stoul(number.substr(6))) + 1);
        ComeBackOnCable(t, number);
    }
    // A register put back goes on with the receipt it left open, under its number.
    bool GoesOnWhenPutBack() const override { return true; }
    // One simulator stands for the registers on the cable, each its identity and numbering in its
    // memory, which the device reads at its start: a simulator made anew could take the end of a
    // frame whose address the one before it read.
    void ComeBackOnCable(FinishTest& t, const std::string& number) override {
        if (m_reg) {
            m_receipts[m_number] = m_reg->ReceiptNumber();
        } else {
            m_reg.reset();  // one reader on the line at a time
            m_reg = std::make_unique<sim::Ams100Sim>(*m_pty, kAddress, 1);
            t.WatchViolations(m_reg->ViolationRecord());
        }
        m_reg->SetIdentity(number, number.substr(2));
        m_reg->SetReceiptNumber(m_receipts[number]);
        m_number = number;
    }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override {
        m_receipts[m_number] = m_reg->ReceiptNumber();
        Unplugged(m_reg, *m_pty);
    }
    // Its memory as it was, on a simulator of the new file.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        m_sales = 0;
        ComeBackOnCable(t, m_number);
    }
    // A scan: the goods asked for, then their sale reported and its exchange ended (the sale may be
    // told on a thread of the test's own: nothing of the database is read here).
    bool Sell(FinishTest&, int quantity) override {
        m_reg->Scan("1234", quantity);
        const size_t nth = m_sales++;
        return WaitFor([&] { return m_reg->ReplyTo(kAmsSale, nth) == std::string(1, char(kAmsEnd)); }, 15s, 10ms);
    }
    bool SellAndClose(FinishTest& t, int, long kopecks) override {
        if (!Sell(t, 1)) return false;
        // The close carries the number before the receipt's, as its sales do.
        m_closed = m_reg->ReceiptNumber();
        m_reg->CloseReceiptWith(int32_t(kopecks), int32_t(kopecks), 0);
        const std::string paid = Format("sFlag IS NULL AND operationType = 4 AND ticketNumber = '%u'", m_closed);
        return WaitFor([&] { return t.HistoryRows(m_row.eqId, paid) == 1; }, 15s, 10ms);
    }

private:
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::Ams100Sim> m_reg;
    std::string m_number;
    std::map<std::string, unsigned> m_receipts;   // each register's next receipt as it left the cable
    unsigned m_closed = 0;                         // the receipt closed last
    size_t m_sales = 0;                            // sales the simulator reported
};
const OpenRowsCaseRegistrar g_openRows("AMS-100F", [] { return std::make_unique<Ams100OpenRows>(); });

}  // namespace
