/*
 * Answers a scanned code with a ready screen. BuildAnswer strips the line ends from the request,
 * looks the code up for the device's section through sql, and picks one of three screens: lookup
 * failed, not found, or the goods with the wrapped name. The registrar builds the device from its
 * equipment row, and the constructor opens m_socket on the port given there.
 */
#include "server/peripherals/newland/s_newland.h"

#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_records.h"

namespace {

// The row's baudRate carries the port here, and portNumber decides whether UDP is used.
CDeviceRegistrar g_registrar(CSNewlandChecker::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSNewlandChecker>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.baudRate,
                                              devkit::CheckerWantsUdp(row.portNumber));
});

}  // namespace

CSNewlandChecker::CSNewlandChecker(int eqId, const char* sectionId, int penny, uint8_t eqMode, int port, bool udp)
    : ICashReg(eqId, sectionId, penny, eqMode),
      m_socket(devkit::MakeCheckerPorts(port, udp).tcp, devkit::MakeCheckerPorts(port, udp).udp, this) {
    // Any checker of the shop may ask: the answer is a price, shown on the shelf anyway.
    m_socket.anyCaller = true;
}

CSNewlandChecker::~CSNewlandChecker() = default;

std::string CSNewlandChecker::GetName() { return "ИК \"Newland NQuire\""; }

std::string CSNewlandChecker::BuildAnswer(std::string_view request) {
    const std::string code = newland::ScannedCode(request);
    double quantity = 1.0;
    PluRecord goods;
    if (!sql || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods)) return newland::LookupFailedScreen();
    // A lookup that succeeds but leaves plu empty means an unknown code, so this test must follow
    // the failure test.
    if (goods.plu.empty()) return newland::NotFoundScreen();
    return newland::FoundScreen({WrapName(goods.pluName), goods.q, goods.price, goods.salePrice, penny != 0});
}

void CSNewlandChecker::OnError(const char* text) {
    if (text) LogPrint("[ИК \"Newland NQuire\"] %s", text);
}
