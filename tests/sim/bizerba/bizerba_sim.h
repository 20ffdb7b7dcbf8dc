#pragma once
// A Bizerba BC II label scale listening on a loopback TCP port. It takes the server's records
// (fields each ended by ESC: the record's name, "S00", "WALO0", its fields, "BLK "), checks each
// field against the record's layout, keeps the goods records, extra texts, barcode formats and
// the shop text, and answers every record with its QUIT field (0, or a refusal with its ETEX
// text). A record that breaks its layout is a violation and gets no answer.
#include <map>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

class BizerbaSim : public DeviceEndpoint {
public:
    BizerbaSim();
    ~BizerbaSim() override;

    // Goods records by PNUM: their fields (after "WALO0", before "BLK ") in order; texts UTF-8.
    std::map<int, std::vector<std::string>> Goods() const;
    std::map<int, std::string> Texts() const;             // ATNU -> ATTE
    std::map<unsigned, std::string> CodeFormats() const;  // COSN -> COVO
    std::string ShopText() const;
    std::vector<std::string> Records() const;  // the record names in order
    // The goods record with this PNUM is refused with the code and text.
    void RefuseGoods(int number, int code, std::string text);

protected:
    void OnBytes(const std::string& bytes) override;

private:
    // The answer to one record, or false when it breaks its layout (why says how).
    bool Take(const std::vector<std::string>& fields, std::string& answer, std::string& why);

    std::string m_rx;
    std::map<int, std::vector<std::string>> m_goods;
    std::map<int, std::string> m_texts;
    std::map<unsigned, std::string> m_formats;
    std::string m_shop;
    std::vector<std::string> m_records;
    std::map<int, std::pair<int, std::string>> m_refusals;
};

}  // namespace sim
