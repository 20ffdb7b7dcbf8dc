#pragma once
// The CHD 3320 register link (CCHD): the register connects to the server's TCP port and sends
// frames 0x05, a 16-bit length N (low byte first), the command and its payload (N counts the
// command and the payload). It asks for goods (3) and clients (34) by code, which are answered
// with a text record or the "not found" frame, and uploads its sales one text record at a time
// (200), acknowledged before the record is parsed into the hook of its type.
//
// The hooks do nothing here; the server-side class fills them in. They run on the listening
// socket's event thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/sql/sys_time.h"
#include "server/transport/server_socket.h"

enum ChdCommand : uint8_t {
    kChdGoods = 3,
    kChdClient = 34,
    kChdSales = 200,
};

// What FindPlu fills: name, three amounts, four byte values, two flags, the two-decimals flag.
struct ChdGoods {
    std::string name;
    double amounts[3] = {0, 0, 0};
    uint8_t bytes[4] = {0, 0, 0, 0};
    bool flags[2] = {false, false};
    bool twoDecimals = false;
};

// What FindClient fills: four name texts of up to 20 characters, one integer, one amount.
struct ChdClient {
    std::string code;
    std::string names[4];
    int value = 0;
    double amount = 0;
};

// One sales record split into its fields (0 the type), with the conversions of its hooks.
struct ChdRecord {
    std::vector<std::string> fields;
    int Int(size_t n) const;
    int64_t Int64(size_t n) const;
    double Real(size_t n) const;
    int Flag(size_t n) const { return Int(n) != 0 ? 1 : 0; }
    std::string Text(size_t n) const { return n < fields.size() ? fields[n] : std::string(); }
    // "year.month.day hour:minute:second"; zero when the field does not read so.
    SysTime Time(size_t n) const;
};

class CCHD : public IServerSocketEvents {
public:
    static constexpr size_t kMaxCode = 18;
    static constexpr size_t kMaxRecord = 2047;
    static constexpr size_t kMaxField = 255;

    // socket: the owner's listening socket, only bound here (it is constructed after this part).
    CCHD(CServerSocket& socket, std::string peerAddress);

    void OnReceive(int connection, const char* data, size_t length) override;
    bool AcceptFilter(const sockaddr_in* caller) override;
    bool OnPeerFinished(int connection) override;

    // The reply text of a found goods or client record.
    static std::string GoodsText(const std::string& code, const ChdGoods& goods);
    static std::string ClientText(const std::string& code, const ChdClient& client);
    static ChdRecord SplitRecord(std::string_view text);
    void ParseSalesRecord(std::string_view text);

    // A whole frame of the register came, before it is handled.
    virtual void FrameCame() {}
    virtual bool FindPlu(const std::string&, ChdGoods&) { return false; }
    virtual bool FindClient(const std::string&, ChdClient&) { return false; }
    virtual void OnRecordType0(const ChdRecord&) {}
    virtual void OnRecordType1(const ChdRecord&) {}
    virtual void OnRecordType15(const ChdRecord&) {}
    virtual void OnRecordType2(const ChdRecord&) {}
    virtual void OnRecordType3(const ChdRecord&) {}
    virtual void OnRecordType4(const ChdRecord&) {}
    virtual void OnRecordType5(const ChdRecord&) {}
    virtual void OnRecordType6(const ChdRecord&) {}
    virtual void OnRecordType7(const ChdRecord&) {}
    virtual void OnRecordType8(const ChdRecord&) {}
    virtual void OnRecordType10(const ChdRecord&) {}
    virtual void OnRecordType11(const ChdRecord&) {}
    virtual void OnRecordType12(const ChdRecord&) {}
    virtual void OnRecordType13(const ChdRecord&) {}
    virtual void OnRecordType14(const ChdRecord&) {}
    virtual void OnRecordType16(const ChdRecord&) {}
    virtual void OnRecordType17(const ChdRecord&) {}

    const std::string peerAddress;

protected:
    CServerSocket& m_socket;

private:
    void HandleFrame(int connection, std::string_view frame);
    void Reply(int connection, std::string_view bytes);
    void ReplyText(int connection, const std::string& text);

    // Event thread only: a frame that came in pieces, per connection, and when its last piece came.
    struct Partial {
        std::string bytes;
        std::chrono::steady_clock::time_point at;
    };
    std::map<int, Partial> m_partial;
};
