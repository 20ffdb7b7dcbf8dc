// Whole files to and from the register in 512-byte blocks over one short TCP connection to the
// register's own port: an 8-byte header, the register's answer (0A, kind, status, and for a
// download the block count and the blocks), and for an upload the blocks after a good answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/client_socket.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/registers/vm8117/vm8117.h"

namespace vm8117 {

using namespace std::chrono_literals;

namespace {

// Marker, kind and status take one byte each, the block count two.
constexpr size_t kAnswerHead = 5;
// However the register trickles its answer, one request ends by this.
constexpr auto kTransferDesigned = 600000ms;
inline constexpr char kTransferKey[] = "vm8117.transfer";

// Holds one request at a time. SendHeader resets the state and sleeps, OnReceive gathers and
// checks the bytes, and Finish wakes the sleeper; m_lock guards what they share. m_done starts as
// true, so bytes arriving before any request are dropped.
class CKorminStream final : public CClientSocket {
public:
    explicit CKorminStream(CKormin& owner) : m_owner(owner) {}
    // Called here because m_lock and m_answer, which the callbacks use, no longer exist once the
    // base destructor runs.
    ~CKorminStream() override { Destroy(); }

    bool Open() override { return Create(kModeTcp); }
    void OnError(const char* text) override { m_owner.OnError(text); }

    // Sends the header and waits for the answer, at most `capacity` bytes into `answer`.
    int SendHeader(const std::string& header, std::string& answer, size_t capacity) {
        {
            // Reset before sending, since the answer may arrive before Send returns. The lock is
            // released again for the send, so OnReceive is not held up.
            std::lock_guard lock(m_lock);
            m_answer.clear();
            m_capacity = capacity;
            m_result = 0;
            m_done = false;
        }
        if (!Send(header.data(), header.size())) return kLinkError;
        // Three waits of the socket time-out without a byte end the request, as does the limit.
        const auto unit = Timeout(kSocketKey, 4300ms);
        // The steady clock keeps the limit independent of changes to the system time.
        const auto end = std::chrono::steady_clock::now() + Timeout(kTransferKey, kTransferDesigned);
        std::unique_lock lock(m_lock);
        int idle = 0;
        size_t seen = m_answer.size();
        // New bytes do not wake the wait, only Finish does, so progress and limit are looked at
        // once per `unit`. With the 4300 ms given above, silence ends the request after 3 x 4.3 =
        // 12.9 s, and the overall limit can be passed by up to one unit.
        while (!m_done) {
            if (m_changed.wait_for(lock, unit, [&] { return m_done; })) break;
            if (m_answer.size() == seen) ++idle;
            else idle = 0;
            seen = m_answer.size();
            if (idle >= 3 || std::chrono::steady_clock::now() >= end) {
                // Setting m_done as well makes OnReceive ignore bytes that come too late.
                m_result = kTimedOut;
                m_done = true;
            }
        }
        // Handed over after a failure too, possibly incomplete, so the result has to be checked
        // first.
        answer = std::move(m_answer);
        m_answer.clear();
        return m_result;
    }

    void OnReceive(const char* data, size_t length) override {
        std::lock_guard lock(m_lock);
        if (m_done || length == 0) return;
        // A chunk that would exceed the capacity ends the request as a whole; nothing of it is
        // kept.
        if (m_answer.size() + length > m_capacity) return Finish(kBadLength);
        m_answer.append(data, length);
        const std::string& a = m_answer;
        // TCP may split the answer anywhere, so each call examines the gathered bytes from the
        // start and returns to wait when the next field has not arrived.
        if (devkit::Byte(a, 0) != 0x0A) return Finish(kUnknownPacket);
        if (a.size() < 2) return;
        const uint8_t kind = devkit::Byte(a, 1);
        if (kind != 5 && kind != 6) return Finish(kUnknownPacket);
        if (a.size() < kAnswerHead) return;
        const uint8_t status = devkit::Byte(a, 2);
        // Moves the register's status by half the byte range: 1 becomes 129, 200 becomes 328 % 256
        // = 72.
        if (status != 0) return Finish((status + 128) % 256);
        if (kind == 6) return Finish(kOk);
        const size_t blocks = devkit::ReadLittleEndian(a, 3, 2);
        // Two blocks are complete at 5 + 2 * 512 = 1029 bytes; a count of 0 is complete with the
        // head alone.
        if (a.size() >= kAnswerHead + blocks * kBlock) Finish(kOk);
    }

    void OnClose(int index) override {
        CClientSocket::OnClose(index);
        std::lock_guard lock(m_lock);
        // A close after the full answer must not turn a good result into a link error, hence the
        // test of m_done.
        if (index == 0 && !m_done) Finish(kLinkError);
    }

private:
    // The caller holds m_lock and has seen m_done false, so the first result stands.
    void Finish(int result) {
        m_result = result;
        m_done = true;
        m_changed.notify_all();
    }

    CKormin& m_owner;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_answer;
    size_t m_capacity = 0;
    int m_result = 0;
    bool m_done = true;
};

// Open, peer, connect: 248, 247, 255.
int Connect(CKorminStream& stream, const std::string& host, int port) {
    if (!stream.Open()) return kSocketFailed;
    if (!stream.SetTcpPeer(host.c_str(), port)) return kUnknownHost;
    if (!stream.Connect()) return kLinkError;
    return kOk;
}

}  // namespace

int CKormin::UploadBlocks(uint8_t kind, uint16_t lastIndex, std::string_view data, int* progress) {
    if (progress) *progress = 0;
    if (data.empty()) return kBadArguments;
    if (!Network()) return kEthernetOnly;
    // lastIndex counts from zero: 0 needs 512 bytes, 3 needs 2048. Data beyond the last block is
    // not sent.
    if (data.size() < (size_t(lastIndex) + 1) * kBlock) return kBadArguments;
    CKorminStream stream(*this);
    if (int r = Connect(stream, host, ntohs(m_peer.sin_port)); r != kOk) return r;
    // The header comes to 2 + 1 + 3 + 2 = 8 bytes. m_peer keeps the port in network order, hence
    // ntohs above.
    std::string header("\x0A\x06", 2);
    header.push_back(char(kind));
    header.append(3, '\0');
    devkit::PutLittleEndian(header, lastIndex, 2);
    std::string answer;
    if (int r = stream.SendHeader(header, answer, 8); r != kOk) {
        stream.Disconnect();
        return r;
    }
    // size_t and not uint16_t: with lastIndex 65535 a 16-bit counter would wrap to 0 and the loop
    // would never end.
    for (size_t block = 0; block <= lastIndex; ++block) {
        if (!stream.Send(data.data() + block * kBlock, kBlock)) {
            stream.Disconnect();
            return kLinkError;
        }
        if (progress) *progress = int(block + 1);
    }
    stream.Disconnect();
    return kOk;
}

// blockValue goes out as the wanted value and comes back as the index of the last block received.
// On failure both it and `out` stay unchanged.
int CKormin::DownloadBlocks(uint16_t& blockValue, std::string& out) {
    if (!Network()) return kEthernetOnly;
    CKorminStream stream(*this);
    if (int r = Connect(stream, host, ntohs(m_peer.sin_port)); r != kOk) return r;
    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    std::string header("\x0A\x05\xC7\xFF\x00\x00", 6);
    devkit::PutLittleEndian(header, blockValue, 2);
    std::string answer;
    // Room for blockValue + 1 blocks: a value of 3 allows 4 * 512 + 5 = 2053 bytes.
    const size_t capacity = (size_t(blockValue) + 1) * kBlock + kAnswerHead;
    if (int r = stream.SendHeader(header, answer, capacity); r != kOk) {
        stream.Disconnect();
        return r;
    }
    out = answer.size() > kAnswerHead ? answer.substr(kAnswerHead) : std::string();
    blockValue = uint16_t(devkit::ReadLittleEndian(answer, 3, 2) - 1);
    stream.Disconnect();
    return kOk;
}

}  // namespace vm8117
