#pragma once
// The base of the tests of the POS programs that exchange files with the server through folders:
// a folder tree of the test's own for the program's simulator, and the service host's
// configuration with the code page the exchange writes its DBF files in. The server stops before
// the simulator goes; then the configuration and the tree go too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/format.h"
#include "common/reg_config.h"
#include "server/device/server_config.h"
#include "tests/support/family/family_fixture.h"

template <class Sim>
class FolderExchangeTest : public FamilyTest {
protected:
    void TearDown() override {
        FamilyTest::TearDown();
        pos.reset();
        SetServerConfig(nullptr);
        std::filesystem::remove_all(root);
    }

    // After the base's SetUp: an empty tree named for the family and the test, the configuration
    // loaded with DBF code page 866.
    void PrepareFolders(const char* family) {
        root = std::filesystem::path(::testing::TempDir()) /
               Format("%s_%d_%s", family, int(::getpid()),
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        auto settings = std::make_unique<CRegConfig>();
        settings->Set(CRegConfig::DBFCodePage, "866");
        SetServerConfig(std::move(settings));
    }

    std::filesystem::path root;
    std::unique_ptr<Sim> pos;
};
