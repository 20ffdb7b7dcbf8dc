/*
 * Feeds hand-built packets to ClassifyIcmpAnswer and checks the status each one gets, then sends a
 * real echo to the loopback address. The byte helpers put a packet together, and Classify adds the
 * fixed target, id and sequence, so a case states only what differs. The first test opens no
 * socket; the second is skipped where the process may not have one.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

const uint32_t kTarget = inet_addr("127.0.0.5");
const uint32_t kRouter = inet_addr("127.0.0.1");
constexpr uint16_t kId = 0x1234, kSequence = 7;

std::vector<uint8_t> IpHeader() {
    std::vector<uint8_t> h(20, 0);
    // IPv4 with a header of five 32-bit words: 5 * 4 = 20 bytes, the size of the vector.
    h[0] = 0x45;
    h[9] = 1;  // ICMP
    return h;
}

std::vector<uint8_t> Icmp(uint8_t type, uint16_t id, uint16_t sequence) {
    // Id and sequence go high byte first, as on the network: 0x1234 becomes 0x12, 0x34.
    return {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(sequence >> 8), uint8_t(sequence)};
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

IcmpStatus Classify(const std::vector<uint8_t>& packet, uint32_t source, bool raw = true) {
    return ClassifyIcmpAnswer(packet.data(), packet.size(), raw, source, kTarget, kId, kSequence);
}

TEST(IcmpEcho, AnswerCountsOnlyFromTheTargetAndAboutOurEcho) {
    auto reply = Join({IpHeader(), Icmp(0, kId, kSequence)});
    EXPECT_EQ(Classify(reply, kTarget), IcmpStatus::Reply);
    EXPECT_EQ(Classify(reply, kRouter), IcmpStatus::Foreign);
    // A router's "host unreachable" quoting our echo.
    auto unreachable = Join({IpHeader(), Icmp(3, 0, 1), IpHeader(), Icmp(8, kId, kSequence)});
    // The quoted echo is ours, but the sender is not the target, so the answer is Foreign and not
    // Reply.
    EXPECT_EQ(Classify(unreachable, kRouter), IcmpStatus::Foreign);
    // Not about our echo: another process's reply, our own request looped back, a cut packet.
    EXPECT_EQ(Classify(Join({IpHeader(), Icmp(0, kId + 1, kSequence)}), kTarget), IcmpStatus::NoReply);
    EXPECT_EQ(Classify(Join({IpHeader(), Icmp(8, kId, kSequence)}), kTarget), IcmpStatus::NoReply);
    // This packet ends after 20 + 8 + 20 = 48 bytes, before the quoted echo header, so nothing
    // ties it to our id and sequence.
    EXPECT_EQ(Classify(Join({IpHeader(), Icmp(3, 0, 1), IpHeader()}), kRouter), IcmpStatus::NoReply);
    EXPECT_EQ(Classify(std::vector<uint8_t>(10, 0x45), kTarget), IcmpStatus::NoReply);
    // The ping socket gives no IP header and its own echo id.
    EXPECT_EQ(Classify(Icmp(0, 999, kSequence), kTarget, false), IcmpStatus::Reply);
}

TEST(IcmpEcho, LoopbackHostAnswers) {
    IcmpResult r = IcmpEcho(inet_addr("127.0.0.1"), std::chrono::milliseconds(2000));
    if (r.status == IcmpStatus::Unavailable) GTEST_SKIP() << "no ICMP socket for this process";
    EXPECT_EQ(r.status, IcmpStatus::Reply);
}

}  // namespace
