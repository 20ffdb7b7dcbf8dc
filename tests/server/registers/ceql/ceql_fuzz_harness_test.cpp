// The fuzz harness of the CEQL link (fuzz/ceql) run as CTest runs it: the bookmarks its inputs
// write go to a settings folder of its own, never to a folder every run shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace {

struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    long long modified = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace

// A seed whose register reports a bad bookmark (error 63), which makes the link reset its
// bookmarks in the settings store. Before, the harness put every run's store in one fixed folder,
// whatever root it was given.
TEST(CeqlFuzzHarness, KeepsTheSettingsItWritesInAFolderOfItsOwnAndLeavesNothing) {
    const std::string shared = "/tmp/ravlen-ceql-fuzz/etc/hklm.reg";
    const Stamp before = StampOf(shared);
    TempDir root;
    const ProcessResult r = RunProcess({BinPath("fuzz_ceql_replay"), SourcePath("fuzz/ceql/corpus/bad-bookmark")},
                                       {"RAVLEN_ROOT=" + root.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("1 seeds, 1 reached"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(StampOf(shared) == before) << "the harness wrote " << shared;
    EXPECT_TRUE(std::filesystem::is_empty(root.Path())) << "the harness left its folder behind";
}
