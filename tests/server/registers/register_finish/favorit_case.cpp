// A Favorit register paying by card (its journal's payment record) through a TR-POS terminal that
// holds its approval: the payment thread writes the row, tells the register and prints the
// terminal's cheque on it.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/trpos/trpos_sim.h"

using namespace std::chrono_literals;
using sim::FavoritSim;

namespace {

class FavoritRegister : public FinishRegister {
public:
    static constexpr int kEqId = 4;
    static constexpr int kTerminalId = 104;
    static constexpr unsigned kTerminalNumber = 7;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"favorit.event", 100}, {"favorit.command", 4000}, {"favorit.idle", 4000},
                           {"trpos.answer_margin", 500}});
        pty = t.OpenSerialPty("COM104");
        ASSERT_TRUE(pty);
        terminal = AddTrPosTerminal(t, kTerminalId, kTerminalNumber);
        sim::TRPosSim::Reply approved;
        approved.slip = "CARD SLIP\r\nAPPROVED\r\n";
        terminal->Script({approved});
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 4;
        row.mode = 1;
        row.version = 1;
        row.portNumber = "COM104";
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
        // The server sells with kopecks: the register's extended commands.
        reg = std::make_unique<FavoritSim>(*pty, true);
        reg->SetIdentity("FAVRT123456789", "240101");
        t.WatchViolations(reg->ViolationRecord());
    }

    // The device has read the register's identity and the line is quiet.
    void Link(FinishTest& t) override {
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kEqId)).rfind("OK:123456789\t1", 0) == 0; },
                            10s, 20ms));
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }, 5s));
    }

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        reg->Queue(FavoritSim::Payment(12, 3, 1250, true));
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The register is told the payment is confirmed, and the cheque is printed on it.
    bool Answered(FinishTest&) override {
        const bool printed = reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); }, 20s);
        bool confirmed = false;
        for (const std::string& a : reg->PaymentAnswers())
            confirmed = confirmed || (a.size() > 2 && uint8_t(a[1]) == 0x32 && a[2] == 1);
        EXPECT_TRUE(printed) << "the cheque was not printed";
        return confirmed && printed;
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND paymentType = 3 AND summa = 12.5", kEqId));
    }
    bool ServedAgain(FinishTest&) override {
        const size_t n = reg->Queued();
        reg->Queue(FavoritSim::GoodsRequest(1234, true));
        if (!reg->WaitReply(n)) return false;
        const std::string reply = reg->ReplyTo(n);
        // The goods record, with the milk's price.
        return reply.size() == 33 && uint8_t(reply[1]) == 0x82 && reply.substr(28, 4) == std::string("\xE2\x04\0\0", 4);
    }

private:
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<FavoritSim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
};

FinishCaseRegistrar g_favorit("Favorit, payment thread", [] { return std::make_unique<FavoritRegister>(); });

}  // namespace
