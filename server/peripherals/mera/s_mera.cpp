#include "server/peripherals/mera/s_mera.h"

#include <cstdlib>

#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/scale_goods.h"
#include "server/sql/sql_records.h"

namespace {

uint8_t PrefixOf(const std::string& text) {
    const size_t tab = text.find('\t');
    return tab == std::string::npos ? 0 : uint8_t(std::atoi(text.substr(0, tab).c_str()));
}

CDeviceRegistrar g_registrar(CSMera::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSMera>(row.eqId, row.sectionId.c_str(), penny, row.mode, PrefixOf(row.eqInfo));
});

}  // namespace

CSMera::CSMera(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t barcodePrefix)
    : ICashReg(eqId, sectionId, penny, eqMode), CMera(m_port) {
    prefix = barcodePrefix;
}

CSMera::~CSMera() = default;

std::string CSMera::GetName() { return "Весы \"Мера\" (ВНУ-2/15-1Т)"; }

void CSMera::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Мера\"] %s", text);
}

bool CSMera::LoadPlu(bool) {
    m_sent = 0;
    lastError = 0;
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    // The scale takes its whole list in one transfer: marks do not narrow it.
    return sql->SendOfflinePlu(this, kCapacity, false);
}

bool CSMera::SendPlu(const OfflinePluRecord& row) {
    ++m_sent;
    Position position = Position::Middle;
    if (row.total == 1)
        position = Position::Only;
    else if (m_sent == 1)
        position = Position::First;
    else if (m_sent >= row.total)
        position = Position::Last;
    MeraPlu plu;
    plu.name1 = std::string(CutTo(row.pluName, kMeraLineWidth));
    if (row.pluName.size() > kMeraLineWidth) plu.name2 = std::string(CutTo(row.pluName.substr(kMeraLineWidth), kMeraLineWidth));
    plu.code = row.plu;
    uint64_t days = 0;
    // A price or shelf life wider than its field would reach the scale as other digits.
    if (!devkit::ScalePrice(row.price, penny != 0, plu.price) || plu.price > kMeraMaxPrice ||
        !devkit::ShelfDays(row, days) || days > kMeraMaxDays) {
        lastError = kErrData;
        return false;
    }
    plu.shelfDays = uint32_t(days);
    return WritePlu(plu, position);
}

bool CSMera::Service(const std::string& command, std::string& answer, size_t) {
    lastError = 0;
    answer.clear();
    std::string payload;
    if (command.rfind("SET_CONFIG:", 0) != 0) {
        lastError = kErrNotSupported;
        return false;
    }
    payload = command.substr(11);
    std::string bottom;
    const size_t tab = payload.find('\t');
    if (tab != std::string::npos) {
        prefix = uint8_t(std::atoi(payload.substr(0, tab).c_str()));
        bottom = std::string(CutTo(payload.substr(tab + 1), kMeraLineWidth));
    }
    return Transfer(kMeraTemplate, MeraTemplateBlock(bottom), true);
}
