// The payment service object offered to the registers through the device kit: a register that
// pays online makes one for itself, kept only when the settings file makes it ready.
#include <memory>

#include "server/devkit/online_payment.h"
#include "server/external/oplati/s_oplati.h"

namespace {

class COplatiOnline final : public devkit::IOnlinePayment {
public:
    explicit COplatiOnline(std::unique_ptr<CSOplati> device) : m_device(std::move(device)) {}
    ICashReg& Device() override { return *m_device; }
    void SetReceipt(uint32_t number, uint32_t annulled) override {
        m_device->receiptNumber = number;
        m_device->cancelledReceiptNumber = annulled;
    }
    uint32_t ReceiptNumber() const override { return m_device->receiptNumber; }
    uint32_t AnnulledNumber() const override { return m_device->cancelledReceiptNumber; }
    void SetWidths(uint8_t column, uint8_t line) override {
        m_device->columnWidth = column;
        m_device->lineWidth = line;
    }

private:
    std::unique_ptr<CSOplati> m_device;
};

const bool g_registered = [] {
    devkit::RegisterOnlinePayment([](ICashReg& owner, const char* sectionId, int penny,
                                     devkit::TwoColumnPrinter print) -> std::unique_ptr<devkit::IOnlinePayment> {
        auto device = std::make_unique<CSOplati>(owner, sectionId, penny);
        if (!device->ready) return nullptr;
        device->printTwoColumns = std::move(print);
        return std::make_unique<COplatiOnline>(std::move(device));
    });
    return true;
}();

}  // namespace
