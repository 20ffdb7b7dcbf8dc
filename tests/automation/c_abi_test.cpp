/*
 * Runs the plain C client against the fixture's peer and checks the copied reply, the single line
 * sent and that no live object remains.
 */
#include "tests/automation/automation_fixture.h"

extern "C" int RavlenCClientGetInfo(int port, unsigned eqId, char* out, size_t size);

namespace {

TEST_F(AutomationTest, APlainCProgramUsesTheLibrary) {
    char reply[256] = {};
    ASSERT_EQ(RavlenCClientGetInfo(Port(), 5, reply, sizeof reply), RAVLEN_S_OK);
    EXPECT_EQ(std::string(reply), U8(u8"OK:Касса 5\t1\tТестовая касса"));
    EXPECT_EQ(SentLines(), std::vector<std::string>{"GET_INFO:5"});
    EXPECT_EQ(DllCanUnloadNow(), RAVLEN_S_OK);
}

}  // namespace
