/*
 * Checks the trace files that the serial and socket tracers write: the time stamp, the hex dump
 * and its limit, the headers, the length limit of an entry and the tracer that stays off. The
 * formatting functions are called directly with fixed input. The rest is tested by opening a
 * tracer on a file in a temporary directory, letting it go out of scope and then reading the file,
 * so the tracer's closing line is there to be checked.
 */
#include "common/transport_tracer.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

// The values run from 0 to 255 and start over, so the data contains zero bytes and a dump has to
// go by the count, not by a terminator.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i);
    return s;
}

TEST(TransportTracer, EntryStartsWithTwoEmptyLinesAndTheTimeStamp) {
    // tm_mon counts from 0 and tm_year from 1900, so month 2 prints as 03 and year 126 as 26.
    std::tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_year = 2026 - 1900;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 9;
    EXPECT_EQ(CTransportTracer::EntryStamp(t), "\r\n\r\n05.03.26 14:07:09 ");
}

// The byte that passes the limit is still printed, and only then does the dump stop. Of 5000 bytes
// 4097 are shown, three characters each, and the five characters of " ... " follow: 12291 + 5 =
// 12296. A dump of exactly 4096 bytes is complete and gets no such ending.
TEST(TransportTracer, DumpStopsAfterTheByteThatPassesTheLimit) {
    struct Case {
        size_t count, limit, shown;
        bool cut;
    } cases[] = {
        {5000, CClientSocketTracer::kDumpLimit, 4097, true},
        {4096, CClientSocketTracer::kDumpLimit, 4096, false},
        {1000, CSerialTracer::kDumpLimit, 967, true},
        {3, CSerialTracer::kDumpLimit, 3, false},
    };
    for (const auto& c : cases) {
        std::string text = CTransportTracer::DumpText(Bytes(c.count).data(), c.count, c.limit);
        std::string expectedEnd = c.cut ? " ... " : "";
        ASSERT_EQ(text.size(), c.shown * 3 + expectedEnd.size()) << c.count;
        EXPECT_EQ(text.substr(c.shown * 3), expectedEnd);
    }
    // Bytes above 0x7F must print as two digits even where char is signed; sign extension would
    // give FFFFFFAB.
    EXPECT_EQ(CTransportTracer::DumpText("\x01\xAB\xff", 3, 100), "01 AB FF ");
}

TEST(TransportTracer, SerialHeaderOnlyWhenTheDirectionChanges) {
    TempDir dir;
    std::string path = dir / "Trace15.log";
    {
        // The block ends the tracer's life, which writes the STOP entry; the file must not be read
        // before that.
        CSerialTracer tracer;
        tracer.Open(path.c_str());
        tracer.TraceWrite("\x01\x02", 2);
        tracer.TraceWrite("\x03", 1);
        tracer.TraceWrite("\x04", 1);
        tracer.TraceRead("\x10", 1);
        tracer.TraceRead("\x11\x12", 2);
    }
    const std::string stamp = R"(\r\n\r\n\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d )";
    // The whole file has to match, so a second WRITE header between the three writes would break
    // the test. Times differ from run to run, so only their shape is given.
    std::regex expected(stamp + "TRACER START\\r\\n" + stamp + R"(WRITE \+ \d+\.\d{3} seconds\r\n)" +
                        "01 02 03 04 " + stamp + R"(READ \+ \d+\.\d{3} seconds\r\n)" + "10 11 12 " + stamp +
                        "TRACER STOP\\r\\n");
    std::string file = ReadFile(path);
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
}

TEST(TransportTracer, SocketTransfersEachGetAHeaderAndReopeningAppends) {
    TempDir dir;
    std::string path = dir / "Trace7.log";
    // The second pass opens the same path again and must add to what the first one wrote.
    for (int run = 0; run < 2; ++run) {
        CServerSocketTracer tracer;
        tracer.Open(path.c_str());
        tracer.TraceRead("TCP", "A", 1);
        tracer.TraceRead("TCP", "B", 1);
        tracer.TraceWrite("UDP", "C", 1);
    }
    std::string file = ReadFile(path);
    // Group 1 is the header's name and group 2 the dump after it. The dump's class has no carriage
    // return, so a match ends where the next entry begins.
    std::regex header(R"(\d\d:\d\d:\d\d (\w+) \+ \d+\.\d{3} seconds\r\n([0-9A-F ]*))");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(file.begin(), file.end(), header), end; it != end; ++it)
        seen.push_back((*it)[1].str() + "|" + (*it)[2].str());
    std::vector<std::string> once = {"TCPREAD_SS|41 ", "TCPREAD_SS|42 ", "UDPWRITE_SS|43 "};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(seen, twice);
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = file.find(s); at != std::string::npos; at = file.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("SERVER SOCKET TRACER START\r\n"), 2u);
    EXPECT_EQ(count("SERVER SOCKET TRACER STOP\r\n"), 2u);
    // The first STOP stands before the last START, so the second run's entries come after those of
    // the first and are not mixed with them.
    EXPECT_LT(file.find("TRACER STOP"), file.rfind("TRACER START"));
}

TEST(TransportTracer, EntryIsCutTo3000Bytes) {
    TempDir dir;
    std::string path = dir / "t.log";
    {
        CClientSocketTracer tracer;
        tracer.Open(path.c_str());
        std::string big(5000, 'x');
        tracer.Print("%s", big.c_str());
    }
    std::string file = ReadFile(path);
    size_t start = file.find("xxx");
    size_t end = file.find_last_of('x') + 1;
    // The stamp counts towards the limit: of 3000 bytes 22 are the line breaks and the stamp,
    // which leaves 2978 of the 5000 x's.
    EXPECT_EQ(end - start + 22, CTransportTracer::kEntryLimit);  // 22: "\r\n\r\n" and the stamp
}

// A null path and a path that cannot be opened both leave the tracer off. Trace calls must then
// still be accepted, so callers need not ask IsOn first.
TEST(TransportTracer, OffOrUnopenableTracerWritesNothing) {
    CSerialTracer off;
    off.Open(nullptr);
    off.TraceWrite("x", 1);
    EXPECT_FALSE(off.IsOn());
    CSerialTracer bad;
    bad.Open("/nonexistent-dir/Trace1.log");
    bad.TraceRead("x", 1);
    EXPECT_FALSE(bad.IsOn());
}

}  // namespace
