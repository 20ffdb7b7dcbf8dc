/*
 * Runs three jobs under RunGuarded on one worker thread and then reads the log they left. The
 * first two throw and must return false with one line each in the log, and the third must still
 * run, return true and log nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/logger.h"
#include "common/text.h"
#include "common/thread_guard.h"
#include "tests/support/test_support.h"

TEST(ThreadGuard, WhatAThreadThrowsIsLoggedOnceAndEndsOnlyItsWork) {
    TempDir dir;
    const std::string path = dir / "Ravlen.log";
    SetLogger(std::make_unique<CLogger>(path));
    bool ranOn = false;
    std::thread worker([&] {
        EXPECT_FALSE(RunGuarded("[Serial]", [] { throw std::runtime_error("port gone"); }));
        // An int carries no what() text, so the log line ends with the fixed wording for an
        // unknown exception.
        EXPECT_FALSE(RunGuarded("[ServerSocket]", [] { throw 42; }));
        EXPECT_TRUE(RunGuarded("[Service]", [&] { ranOn = true; }));
    });
    // The join comes before ranOn is read, since the worker writes that plain bool without a lock.
    worker.join();
    // The logger is taken out before its file is read and before the temporary directory goes.
    TakeLogger();
    EXPECT_TRUE(ranOn);
    const std::string log = ReadFile(path);   // the log is UTF-8, the literals CP1251
    for (const char* line : {"[Serial] Исключение в потоке: port gone\r\n",
                             "[ServerSocket] Исключение в потоке: неизвестное исключение\r\n"})
        EXPECT_NE(log.find(Cp1251ToUtf8(line)), std::string::npos) << log;
    EXPECT_EQ(log.find("[Service]"), std::string::npos);
}
