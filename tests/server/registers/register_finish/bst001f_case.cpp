// The BST-001F register on a serial line: the sold goods row of a goods request is written only
// when the register acknowledges the answer. The register keeps that ACK (busy) while its device
// is made again.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/bst001f/bst001f_sim.h"

using namespace std::chrono_literals;

namespace {

class Bst001Register : public FinishRegister {
public:
    static constexpr int kEqId = 12;
    static constexpr unsigned kNetNumber = 9;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        // Polls a second apart: the kept ACK stays well inside the five polls after which the
        // link stops waiting for it.
        t.ShortenTimeouts({{"bst001f.event", 1000}});
        pty = t.OpenSerialPty("COM63");
        ASSERT_TRUE(pty);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 12;
        row.mode = 1;
        row.netNumber = kNetNumber;
        row.portNumber = "COM63";
        t.AddEquipment(row);
        reg = std::make_unique<sim::Bst001Sim>(*pty, kNetNumber);
        t.WatchViolations(reg->ViolationRecord());
    }

    void Begin(FinishTest&) override {
        reg->HoldNextAck();
        held = Ask();
        ASSERT_TRUE(reg->WaitAckHeld());
    }
    void Release(FinishTest&) override { reg->ReleaseAck(); }
    // The goods answer reached the register, and its ACK the device: the row is written.
    bool Answered(FinishTest& t) override {
        return Found(held) && WaitFor([&] { return Recorded(t) == 1; }, 10s, 10ms);
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5",
                                   kEqId));
    }
    bool ServedAgain(FinishTest& t) override {
        return Found(Ask()) && WaitFor([&] { return Recorded(t) == 2; }, 10s, 10ms);
    }

private:
    // A goods request of one 1234; its index among the answers.
    size_t Ask() {
        reg->Queue(Format("123456;%zu;1;1234;0;1;", ++requests));
        return requests - 1;
    }
    bool Found(size_t nth) {
        if (!reg->WaitAnswers(nth + 1)) return false;
        const std::string answer = reg->Answers()[nth];
        return answer.rfind("0;", 0) == 0 && answer.find(";1250;0;2;1;5;0;0;") != std::string::npos;
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Bst001Sim> reg;
    size_t requests = 0;
    size_t held = 0;
};

FinishCaseRegistrar g_bst001f("BST-001F, sale row written at the register's ACK",
                              [] { return std::make_unique<Bst001Register>(); });

}  // namespace
