#pragma once
// The base of the video feeds' tests: the feed's receiver on loopback, a cashier program (the
// Tarvis simulator) and a bare register object both linked to the feed, the way the server links
// registers to a video terminal. The server stops before the simulators go.
#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/tarvis/tarvis_sim.h"
#include "tests/support/family/family_fixture.h"

template <class Feed>
class VideoFeedTest : public FamilyTest {
protected:
    static constexpr int kCashierId = 30;
    static constexpr int kRegisterId = 5;

    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"tarvis.poll", 600000}, {"video.wait", 50}});
        AnswerTimeouts({{"tarvis.answer", 500}});
    }
    void TearDown() override {
        FamilyTest::TearDown();
        reg.reset();
        till.reset();
        video.reset();
    }

    // With `video` made by the family and its row: the cashier program, both linked to the feed,
    // the server, then the register object linked too.
    void StartFeed(const FamilyRow& feed, bool penny) {
        ServerSqlFlags flags;
        flags.penny = penny;
        UseFlags(flags);
        WatchViolations(video->ViolationRecord());
        till = std::make_unique<sim::TarvisSim>();
        WatchViolations(till->ViolationRecord());
        AddEquipment(feed);
        AddEquipment(LoopbackRow(kCashierId, 30, kModeOnLine, till->Port()));
        ASSERT_TRUE(db->Exec(Format("UPDATE equipment SET videoTermId = %d WHERE eqId = %d", feed.eqId, kCashierId)));
        FamilyTest::StartServer();
        if (HasFatalFailure()) return;
        reg = std::make_unique<ICashReg>(kRegisterId, "", penny ? 1 : 0, kModeOnLine);
        reg->videoTermId = feed.eqId;
    }

    std::unique_ptr<Feed> video;
    std::unique_ptr<sim::TarvisSim> till;
    std::unique_ptr<ICashReg> reg;
};
