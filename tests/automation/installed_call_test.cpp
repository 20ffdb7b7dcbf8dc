// ravlen-call as `cmake --install --prefix <folder>` leaves it, started as a user starts it: no
// library path in its environment, the library found through its own search path wherever the
// folder is, and its call answered by the test server.
#include <cstdio>
#include <filesystem>

#include "tests/automation/automation_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The search path written into a program (RUNPATH), as the dynamic loader reads it.
std::string RunPath(const std::string& program) {
    const ProcessResult r = RunProcess({"/usr/bin/readelf", "-d", program});
    const size_t at = r.out.find("(RUNPATH)");
    if (at == std::string::npos) return {};
    const size_t open = r.out.find('[', at), close = r.out.find(']', at);
    return open == std::string::npos || close == std::string::npos ? std::string()
                                                                     : r.out.substr(open + 1, close - open - 1);
}

}  // namespace

class InstalledRavlenCall : public AutomationTest {};

TEST_F(InstalledRavlenCall, StartsUnderAnyPrefixAndCallsTheServer) {
    const std::filesystem::path build = std::filesystem::path(BinPath("ravlen-call")).parent_path().parent_path();
    TempDir prefix;
    // A folder the library's name does not give away, a blank in it as in a user's folder.
    const std::string folder = prefix / "opt ravlen";
    const ProcessResult install =
        RunProcess({RAVLEN_CMAKE_COMMAND, "--install", build.string(), "--prefix", folder, "--component", "automation"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    const std::string program = folder + "/bin/ravlen-call";
    ASSERT_TRUE(std::filesystem::exists(program));

    // Relative to the program: the configure's prefix (/usr in the README) says nothing of where
    // the install put it.
    const std::string runPath = RunPath(program);
    EXPECT_EQ(runPath.rfind("$ORIGIN/", 0), 0u) << runPath;

    // The install drops the build's search path: only the installed library can serve.
    const ProcessResult r =
        RunProcess({"/usr/bin/env", "-u", "LD_LIBRARY_PATH", program, "--port", std::to_string(Port()), "EqGetInfo", "5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U8(u8"OK:Касса 5\t1\tТестовая касса\n"));
    ASSERT_FALSE(SentLines().empty());
    EXPECT_EQ(SentLines().back(), "GET_INFO:5");
}
