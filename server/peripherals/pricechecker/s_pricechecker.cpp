/*
 * Answers a scanned code with two lines of text. The base class decodes the request and calls
 * Lookup, which queries sql for the device's section and fills the lines with an error, a
 * not-found message, or the goods name and its cost; the base then pads them into the answer
 * frame.
 */
#include "server/peripherals/pricechecker/s_pricechecker.h"

#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_records.h"
#include "common/money.h"

namespace {

// Narrower than the 30 characters of a screen line; the fixed messages below are laid out in the
// same 22.
constexpr size_t kNameWidth = 22;

const char* const kLookupFailed1 = "        ОШИБКА        ";
const char* const kLookupFailed2 = "     ПОИСКА ТОВАРА    ";
const char* const kNotFound1 = "         ТОВАР        ";
const char* const kNotFound2 = "       НЕ НАЙДЕН      ";

// The row's baudRate holds the port here, and portNumber tells whether UDP is used.
CDeviceRegistrar g_registrar(CSPriceChecker::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSPriceChecker>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.baudRate,
                                            devkit::CheckerWantsUdp(row.portNumber));
});

}  // namespace

CSPriceChecker::CSPriceChecker(int eqId, const char* sectionId, int penny, uint8_t eqMode, int port, bool udp)
    : ICashReg(eqId, sectionId, penny, eqMode),
      m_socket(devkit::MakeCheckerPorts(port, udp).tcp, devkit::MakeCheckerPorts(port, udp).udp, this) {
    // Any checker of the shop may ask: the answer is a price, shown on the shelf anyway.
    m_socket.anyCaller = true;
}

CSPriceChecker::~CSPriceChecker() = default;

std::string CSPriceChecker::GetName() { return "ИК \"Price Checker\""; }

void CSPriceChecker::Lookup(const std::string& code, std::string& line1, std::string& line2) {
    // Passed by pointer, so the lookup can replace the 1. The second line multiplies the price by
    // it: with the penny flag, 0.5 at 120.00 gives "0.500x120.00=60.00".
    double quantity = 1.0;
    PluRecord goods;
    if (!sql || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods)) {
        line1 = kLookupFailed1;
        line2 = kLookupFailed2;
        return;
    }
    if (goods.plu.empty()) {
        line1 = kNotFound1;
        line2 = kNotFound2;
        return;
    }
    line1 = std::string(CutTo(goods.pluName, kNameWidth));
    // A line that does not fit the screen stays empty (and is logged) rather than cut mid-number.
    FormatBounded(line2, pricechecker::kLineWidth + 1, "%.3fx%s=%s", quantity,
                  PennyMoneyText(goods.price, penny).c_str(), PennyMoneyText(quantity * goods.price, penny).c_str());
}

void CSPriceChecker::OnError(const char* text) {
    if (text) LogPrint("[ИК \"Price Checker\"] %s", text);
}
