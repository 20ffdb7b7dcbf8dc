// Goes with server/core/server_stub.cpp: the stub's start result comes from the environment, so
// the host's handling of a failed start is shown without a real server. Replace this test with
// one that makes the real start fail when the stub goes.
#include <gtest/gtest.h>

#include "common/reg_config.h"
#include "common/text.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

TEST(ServiceStartFailure, EndsWithTheCodeAndLogsIt) {
    TempRoot root;
    const std::vector<std::string> env{"RAVLEN_SYSTEMD_DIR=" + root / "none", "RAVLEN_TIMEOUTS=service.stop_linger=0"};
    ASSERT_EQ(RunProcess({BinPath("ravlen"), "/install"}, env).exitCode, 0);
    struct Case {
        const char* result;
        int exitCode;
    } cases[] = {{"102", 102}, {"512", 1}};  // an exit status keeps 8 bits and never reads as success
    for (const auto& c : cases) {
        auto caseEnv = env;
        caseEnv.push_back(std::string("RAVLEN_STUB_START_RESULT=") + c.result);
        ProcessResult r = RunProcess({BinPath("ravlen")}, caseEnv);
        EXPECT_EQ(r.exitCode, c.exitCode);
        const std::string log = ReadFile(root / "log/Ravlen.log");
        EXPECT_NE(log.find(Cp1251ToUtf8("[Ravlen] Ошибка инициализации сервера = ") + c.result + "\r\n"),
                  std::string::npos) << log;
        EXPECT_EQ(log.find(Cp1251ToUtf8("[Ravlen] Cервер загружен.")), std::string::npos);
        EXPECT_NE(log.rfind(Cp1251ToUtf8("[Ravlen] Cервер остановлен.\r\n")), std::string::npos);
    }
}
