#pragma once
// A DIGI SM-300 label scale listening on 2000 plus the last octet of its loopback address. It
// takes the server's table records (F1 write, F0 read; table, BCD record number, length), keeps
// every goods record decoded field by field, the shop-name lines, the three label captions and
// the label layout, and answers a write with one byte (06, or E3 when its goods memory is full)
// and the shop-name read with the record. A record that breaks its layout is a violation.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct DigiGoods {
    std::string price, prefix, itemCode, shelfDays;  // BCD digits as sent
    uint8_t formatByte = 0;
    std::string name1, name2;  // code page 1251, as the tests write them
    std::vector<std::string> messages;
    size_t recordSize = 0;
};

class DigiSim : public DeviceEndpoint {
public:
    // On 127.0.0.<octet>, port 2000 + octet; Port() is 0 when that port is taken.
    explicit DigiSim(int octet);
    ~DigiSim() override;

    std::map<uint32_t, DigiGoods> Goods() const;
    std::string Shop1() const;
    std::string Shop2() const;
    void SetShop(const std::string& line1, const std::string& line2);
    std::map<uint32_t, std::string> Captions() const;
    std::string Layout() const;  // the whole last layout frame
    // Goods records beyond this count are answered E3.
    void SetGoodsCapacity(size_t capacity);
    // The next request is answered with these bytes (in one write) instead of its own answer.
    void AnswerNextWith(std::string bytes);
    // Every request frame, in order.
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    void Handle(const std::string& frame);
    void StoreGoods(const std::string& frame);
    void StoreShop(const std::string& frame);
    void StoreCaption(uint32_t record, const std::string& frame);

    std::string m_rx;
    std::map<uint32_t, DigiGoods> m_goods;
    std::string m_shop1, m_shop2;
    std::map<uint32_t, std::string> m_captions;
    std::string m_layout;
    size_t m_capacity = 100000;
    std::string m_nextAnswer;
    std::vector<std::string> m_requests;
};

}  // namespace sim
