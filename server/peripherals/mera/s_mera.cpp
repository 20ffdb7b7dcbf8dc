#include "server/peripherals/mera/s_mera.h"

#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "server/devkit/command_number.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/scale_goods.h"
#include "server/sql/sql_records.h"

namespace {

// The barcode prefix is the number before the first TAB of eqInfo, a byte; 0 without a TAB.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const size_t tab = row.eqInfo.find('\t');
    const auto prefix =
        tab == std::string::npos ? uint8_t(0) : uint8_t(settings.InfoPart(row.eqInfo.substr(0, tab), 0, MaxOfBits(8)));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSMera>(row.eqId, row.sectionId.c_str(), penny, row.mode, prefix);
}
CDeviceRegistrar g_registrar(CSMera::kEqType, Make);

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
    m_rows.clear();
    lastError = 0;
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    // The scale takes its whole list in one transfer: marks do not narrow it, and they go only
    // once the closing '!' was echoed. The rows are checked quietly; the transfer reports.
    std::vector<int> delivered;
    bool ok = sql->CheckOfflinePlu(this, kCapacity, &delivered);
    ok = ok && Upload() && sql->ClearOfflinePluMarks(this, delivered);
    m_rows.clear();
    return ok;
}

bool CSMera::Upload() {
    const size_t n = m_rows.size();
    if (!SendProgress(connection, 0, int(n))) {
        lastError = kErrSocket;
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        Position position = Position::Middle;
        if (n == 1)
            position = Position::Only;
        else if (i == 0)
            position = Position::First;
        else if (i + 1 == n)
            position = Position::Last;
        if (!WritePlu(m_rows[i], position)) return false;
        if (!SendProgress(connection, int(i + 1), int(n))) {
            lastError = kErrSocket;
            return false;
        }
    }
    return true;
}

bool CSMera::SendPlu(const OfflinePluRecord& row) {
    if (row.plu.size() > MeraCodeWidth(prefix)) return devkit::RefuseCode(*this, row.plu);
    MeraPlu plu;
    plu.name1 = std::string(CutTo(row.pluName, kMeraLineWidth));
    if (row.pluName.size() > kMeraLineWidth) plu.name2 = std::string(CutTo(row.pluName.substr(kMeraLineWidth), kMeraLineWidth));
    plu.code = row.plu;
    uint64_t days = 0;
    // A price or shelf life wider than its field would reach the scale as other digits.
    if (!devkit::ScalePrice(*this, row, kMeraMaxPrice, plu.price) ||
        !devkit::ShelfDays(row, days) || days > kMeraMaxDays) {
        lastError = kErrData;
        return false;
    }
    plu.shelfDays = uint32_t(days);
    m_rows.push_back(std::move(plu));
    return true;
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
        // The prefix is a byte, kept for the goods that follow: one that does not read or fit
        // changes nothing and sends nothing.
        long long read = 0;
        if (!devkit::CommandNumber(*this, std::string_view(payload).substr(0, tab), devkit::BitsField(8), kErrData,
                                   read))
            return false;
        prefix = uint8_t(read);
        bottom = std::string(CutTo(payload.substr(tab + 1), kMeraLineWidth));
    }
    return Transfer(kMeraTemplate, MeraTemplateBlock(bottom), true);
}
