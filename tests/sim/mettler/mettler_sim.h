#pragma once
// A Mettler Toledo label scale listening on port 3001 of its own loopback address. It takes the
// server's record requests (02, head, data, CRC-16/XMODEM), keeps every goods record decoded field
// by field, the text blocks, the index records, the shop name, the barcode settings text, the
// label layout and field records, and answers a write with 06 and a read with a 66 02 frame. A
// request that breaks its layout is a violation.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct MettlerSimGoods {
    std::string itemCode;  // 13 digits as sent
    std::string name;      // code page 1251, blanks cut
    uint32_t price = 0;
    int piece = 0;
    unsigned shelfDays = 0;
    unsigned textBlock = 0;
};

struct MettlerSimRequest {
    unsigned code = 0;
    unsigned operation = 0;
    std::string data;
};

class MettlerSim : public DeviceEndpoint {
public:
    // On 127.0.0.<octet>, port 3001; Port() is 0 when that port is taken.
    explicit MettlerSim(int octet);
    ~MettlerSim() override;

    std::map<uint32_t, MettlerSimGoods> Goods() const;
    // Text blocks by number: the six lines.
    std::map<unsigned, std::vector<std::string>> Texts() const;
    std::set<unsigned> Indexes() const;
    std::string Shop() const;  // code page 1251
    std::string Barcode() const;
    void SetShop(const std::string& name);
    void SetBarcode(const std::string& text);
    std::string Layout() const;
    std::vector<unsigned> LabelFields() const;  // n of each field record, in order
    int Clears() const;
    std::vector<MettlerSimRequest> Requests() const;
    // Writes of this record code are answered with 15 instead of 06.
    void RefuseCode(unsigned code);

protected:
    void OnBytes(const std::string& bytes) override;

private:
    void Handle(const std::string& frame);
    std::string Read(unsigned code, const std::string& data);
    void StoreGoods(const std::string& data);
    void StoreText(const std::string& data);

    std::string m_rx;
    std::map<uint32_t, MettlerSimGoods> m_goods;
    std::map<unsigned, std::vector<std::string>> m_texts;
    std::set<unsigned> m_indexes;
    std::string m_shop, m_barcode, m_layout;
    std::vector<unsigned> m_fields;
    int m_clears = 0;
    unsigned m_refused = 0;
    std::vector<MettlerSimRequest> m_requests;
};

}  // namespace sim
