#pragma once
// A CAS CL5000 label scale: takes the server's frames (two letters, four zeros, ',', length,
// ':', data, ':', checksum, CR), keeps every goods record it is sent decoded field by field,
// holds the label format parameter, two barcode-format records and the shop texts, and answers
// "done", "refused" or with data as the scale does. A frame that breaks the format, a request
// of a wrong length or a non-zero reserved field is a violation.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct CasGoods {
    uint32_t number = 0;
    uint8_t kind = 0;
    uint16_t kind2 = 0;
    std::string name1, name2, extra;  // up to their zero bytes
    uint32_t code = 0, price = 0, shelfLife = 0;
    size_t recordSize = 0;
};

struct CasBarcode {
    uint8_t format = 0;
    std::string text;
};

struct CasShop {
    std::string name, phone, address;
};

class CasCL5000Sim : public DeviceEndpoint {
public:
    explicit CasCL5000Sim(PtyPair& pty);
    // On a TCP port of its own.
    CasCL5000Sim();
    ~CasCL5000Sim() override;

    // The scale's own frame encoder.
    static std::string Frame(char operation, char kind, const std::string& data);

    std::map<uint32_t, CasGoods> Goods() const;
    uint32_t LabelFormat() const;
    void SetLabelFormat(uint32_t value);
    std::optional<CasBarcode> Barcode(uint32_t record) const;
    void SetBarcode(uint32_t record, std::optional<CasBarcode> value);
    std::optional<CasShop> Shop() const;
    void SetShop(std::optional<CasShop> value);
    void SetModel(uint16_t model);
    // Goods records beyond this count are refused with 89 (memory full).
    void SetGoodsCapacity(size_t capacity);
    // Every request frame's two letters and data, in order ("WL" + data).
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    void Handle(const std::string& frame);
    std::string Respond(char operation, char kind, const std::string& data);
    std::string StoreGoods(const std::string& data);

    std::string m_rx;
    std::map<uint32_t, CasGoods> m_goods;
    uint32_t m_labelFormat = 0;
    std::map<uint32_t, CasBarcode> m_barcodes;
    std::optional<CasShop> m_shop;
    uint16_t m_model = 5000;
    size_t m_capacity = 100000;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_found;  // violations seen under the state lock
};

}  // namespace sim
