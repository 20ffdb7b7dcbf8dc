#pragma once
// The online payment service as a register reaches it: the register makes its own service
// object through the maker that the service's family registers at start-up, and keeps it only
// when the service's settings name both the service and the register. The object is a payment
// device (ICashReg::Payment, the contract of payment_terminal.h) with a few fields of its own that
// the register sets before each job and prints afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ICashReg;

namespace devkit {

class IOnlinePayment {
public:
    virtual ~IOnlinePayment() = default;
    // The payment device (mode 6, eqId minus the owner's).
    virtual ICashReg& Device() = 0;
    // The receipt number and the annulled receipt number of the next operation.
    virtual void SetReceipt(uint32_t number, uint32_t annulled) = 0;
    virtual uint32_t ReceiptNumber() const = 0;
    virtual uint32_t AnnulledNumber() const = 0;
    // The owner's print widths, for the service's own report lines.
    virtual void SetWidths(uint8_t column, uint8_t line) = 0;
};

// Prints a line of two columns on the owner's printer: the owner's own fixed text of that number
// on the left (each register model has its own texts and widths), the text on the right.
using TwoColumnPrinter = std::function<void(int fixedText, const std::string& right)>;
// Makes the service object of a register; none when the settings do not make it usable.
using OnlinePaymentMaker = std::function<std::unique_ptr<IOnlinePayment>(ICashReg& owner, const char* sectionId,
                                                                          int penny, TwoColumnPrinter print)>;

// The service's family registers its maker (a later one replaces it; an empty one removes it).
void RegisterOnlinePayment(OnlinePaymentMaker maker);
// The register's service object, or none (no service built in, or not usable).
std::unique_ptr<IOnlinePayment> MakeOnlinePayment(ICashReg& owner, const char* sectionId, int penny,
                                                  TwoColumnPrinter print);

}  // namespace devkit
