// The CAS CL5000 receiver's framing, chunk by chunk, against the scale's own encoder.
#include <gtest/gtest.h>

#include "server/peripherals/cascl5000/cascl5000.h"
#include "tests/sim/cascl5000/cas_sim.h"

namespace {

TEST(CasFrame, AnEmptyFrameIsThirteenBytesWithItsChecksumOverBytesTwoToTen) {
    const std::string f = CasFrame('R', 'V', {});
    EXPECT_EQ(f, sim::CasCL5000Sim::Frame('R', 'V', ""));
    ASSERT_EQ(f.size(), 13u);
    // The four bytes after the command and the two length bytes are zero here, so the sum is one
    // comma and two colons: 44 + 58 + 58 = 160. The casts matter because 160 is negative in a
    // signed char.
    EXPECT_EQ(uint8_t(f[11]), uint8_t(',' + ':' + ':'));
}

TEST(CasFrame, TheReaderTakesGoodFramesAndDropsBrokenOnes) {
    const std::string good = sim::CasCL5000Sim::Frame('G', 'L', std::string(4, '\0'));
    std::string badComma = good;
    badComma[6] = ';';
    std::string badColon = good;
    badColon[9] = '.';
    // The length is stored low byte first: 1 + 2 * 256 = 513, one more than the limit.
    std::string tooLong = good;
    tooLong[7] = char(0x01);
    tooLong[8] = char(0x02);  // 513
    // The checksum is the byte before the closing CR; flipping its lowest bit guarantees a
    // mismatch.
    std::string badSum = good;
    badSum[good.size() - 2] ^= 1;
    std::string noCr = good;
    noCr.back() = '\n';
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        bool complete;
    };
    // The split case cuts inside the command, after the comma and after the first colon. In the
    // last case, 5 held bytes plus 590 make 595.
    const Case cases[] = {
        {"whole", {good}, true},
        {"byte by byte", {good.substr(0, 1), good.substr(1, 6), good.substr(7, 3), good.substr(10)}, true},
        {"byte 6 not a comma", {badComma}, false},
        {"byte 9 not a colon", {badColon}, false},
        {"length above 512", {tooLong}, false},
        {"wrong checksum", {badSum}, false},
        {"no CR", {noCr}, false},
        {"after a broken frame the next one", {badSum, good}, true},
        {"a chunk beyond 590 bytes", {good.substr(0, 5), std::string(590, 'x')}, false},
    };
    for (const Case& c : cases) {
        CCasFrameReader reader;
        bool complete = false;
        // Each call overwrites the result, so only the last chunk's answer is checked.
        for (const std::string& chunk : c.chunks) complete = reader.Feed(chunk.data(), chunk.size());
        EXPECT_EQ(complete, c.complete) << c.what;
        if (c.complete) {
            // After a broken frame, this also proves that none of its bytes remain.
            EXPECT_EQ(reader.Frame(), good) << c.what;
        }
    }
}

TEST(CasFrame, WhatFollowsACompleteFrameInItsChunkIsDropped) {
    const std::string good = sim::CasCL5000Sim::Frame('G', 'B', std::string(4, '\0'));
    CCasFrameReader reader;
    const std::string chunk = good + good;
    ASSERT_TRUE(reader.Feed(chunk.data(), chunk.size()));
    EXPECT_EQ(reader.Frame(), good);
    // Nothing more is written into a complete frame until it is taken.
    EXPECT_TRUE(reader.Feed("xyz", 3));
    EXPECT_EQ(reader.Frame(), good);
}

}  // namespace
