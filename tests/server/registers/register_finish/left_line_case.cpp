// Two registers giving one identity, the second taken for the first moved while the first's card
// payment runs, the first's line speaking on without saying who it is (the family files add them
// with a LeftLinePairRegistrar). The approval the terminal then gives is the first's until its line
// says who it is or falls silent: the second, which asks nothing, is not told it on its device's
// own turns.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"

using namespace std::chrono_literals;

namespace {

const char kTwins[] = "отвечает на двух линиях";
const char kApprovalDropped[] = "не получена регистратором";
// Where the second's device keeps back what it would tell its register.
const char kKeptBack[] = "talk.left_line";

// Both registers on their rows, the second heard while the first's payment is held at the terminal
// (a long `register.twin`: the first's line is within it throughout); then the terminal approves,
// and two turns of the second's device keep the approval back. Nothing of it is told to either.
void KeptBack(FinishTest& t, LeftLinePair& pair) {
    t.ShortenTimeouts({{"register.twin", 60000}});
    pair.Add(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.StartServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.Begin(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.SecondComes(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.HoldPoint(kKeptBack);
    pair.Release(t);
    ASSERT_TRUE(WaitFor([&] {
        const std::shared_ptr<ICashReg> device = t.Device(pair.EqId());
        return device && device->Conversation()->ApprovalOwed().has_value();
    }, 20s, 5ms)) << "the first's approval is not owed";
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        ASSERT_TRUE(t.WaitPointHeld(kKeptBack)) << "the second's device does not keep the approval back";
        t.ReleasePoint(kKeptBack);
        if (turn == 0) t.HoldPoint(kKeptBack);
    }
    EXPECT_EQ(pair.SecondApprovalsTold(), 0) << "the first's approval told to the second, which asked nothing";
    EXPECT_EQ(pair.FirstApprovalsTold(), 0);
    EXPECT_EQ(pair.TerminalRequests(), 1u);
}

// The first's line then says who it is: two registers, the approval the first's, told to it once;
// the second gets nothing of it, the terminal was asked once, one row, nothing dropped.
void FirstSpeaks(FinishTest& t, LeftLinePair& pair) {
    pair.FirstSaysWhoItIs(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(WaitFor([&] { return Occurrences(t.LogText(), kTwins) == 1u; }, 10s)) << "not taken for two registers";
    EXPECT_TRUE(pair.FirstTold(t)) << "the first was not told its approval";
    EXPECT_EQ(pair.FirstApprovalsTold(), 1);
    EXPECT_EQ(pair.SecondApprovalsTold(), 0) << "the first's approval told to the second";
    EXPECT_EQ(pair.TerminalRequests(), 1u);
    EXPECT_EQ(pair.Recorded(t), 1);
    EXPECT_EQ(Occurrences(t.LogText(), kApprovalDropped), 0u);
}

// Or the first's line falls silent past the span (its cable was moved): the register on the new
// line is the one that asked, and is told the approval there once, unasked; one terminal request,
// one row, nothing taken for two registers.
void FirstGone(FinishTest& t, LeftLinePair& pair) {
    pair.FirstFallsSilent(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.ShortTwinSpan();
    EXPECT_TRUE(pair.SecondTold(t)) << "the moved register was not told on its new line";
    EXPECT_EQ(pair.SecondApprovalsTold(), 1);
    EXPECT_EQ(pair.FirstApprovalsTold(), 0);
    EXPECT_EQ(pair.TerminalRequests(), 1u);
    EXPECT_EQ(pair.Recorded(t), 1);
    EXPECT_EQ(Occurrences(t.LogText(), kTwins), 0u);
}

void LeftLine(FinishTest& t, const std::string& family, void (*turn)(FinishTest&, LeftLinePair&)) {
    const std::vector<LeftLinePairCase>& cases = LeftLinePairCases();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const LeftLinePairCase& k) { return k.name == family; });
    ASSERT_NE(c, cases.end()) << family;
    // A conversation an earlier test's device left under the same identity is no register's here.
    DropConversations();
    // The registers outlive the server.
    const std::unique_ptr<LeftLinePair> pair = c->make();
    {
        // The terminal lets the first's payment go before the table ends when a turn failed.
        struct Held {
            FinishTest& t;
            LeftLinePair& pair;
            ~Held() {
                if (::testing::Test::HasFailure()) pair.Release(t);
                pair.LetGo(t);
            }
        } held{t, *pair};
        KeptBack(t, *pair);
        if (!::testing::Test::HasFatalFailure()) turn(t, *pair);
    }
    t.StopTable();
}

}  // namespace

// One case a family and turn: a case that fails ends its own test alone.
#define LEFT_LINE_CASE(test, family, turn) \
    TEST_P(FinishTest, test) { LeftLine(*this, family, turn); }
LEFT_LINE_CASE(ASecondFavoritAskingNothingIsNotToldTheFirstsApprovalWhileTheFirstsLineSpeaks, "Favorit", FirstSpeaks)
LEFT_LINE_CASE(AFavoritWhoseOldLineFellSilentIsToldItsApprovalOnItsNewLine, "Favorit", FirstGone)
LEFT_LINE_CASE(ASecondVm8119AskingNothingIsNotToldTheFirstsApprovalWhileTheFirstsLineSpeaks, "VM 8119", FirstSpeaks)
LEFT_LINE_CASE(AVm8119WhoseOldLineFellSilentIsToldItsApprovalOnItsNewLine, "VM 8119", FirstGone)
#undef LEFT_LINE_CASE
