/*
 * Passes the text of a SERVICE command to a serial customer display unchanged, and reports an
 * unknown command or a failed port write through lastError, which each call clears first.
 */
#include "server/peripherals/escposdisplay/s_escposdisplay.h"

#include "common/logger.h"
#include "server/control/device_factory.h"

namespace {

constexpr std::string_view kShow = "SEND_TODISPLAY:";
constexpr int kWriteFailed = 1;
// It has no text of its own in GetErrorText and comes out as the unknown error.
constexpr int kUnknownCommand = -5;

CDeviceRegistrar g_registrar(CSDEscPos::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSDEscPos>(row.eqId, row.sectionId.c_str(), penny, row.mode);
});

}  // namespace

CSDEscPos::CSDEscPos(int eqId, const char* sectionId, int penny, uint8_t eqMode)
    : ICashReg(eqId, sectionId, penny, eqMode) {}

void CSDEscPos::OnError(const char* text) {
    if (text) LogPrint("[Дисплей \"ESC/POS\"] %s", text);
}

std::string CSDEscPos::GetErrorText() {
    switch (lastError) {
    case 0: return "OK";
    case kWriteFailed: return "Ошибка записи в порт";
    default: return "Неизвестная ошибка";
    }
}

bool CSDEscPos::Service(const std::string& command, std::string& answer, size_t) {
    answer.clear();
    lastError = 0;
    if (command.compare(0, kShow.size(), kShow) != 0) {
        lastError = kUnknownCommand;
        return false;
    }
    // Text past kMaxText bytes is dropped and the call still succeeds; an empty text succeeds
    // without touching the port.
    const std::string text = command.substr(kShow.size(), kMaxText);
    if (text.empty()) return true;
    if (!m_port.Write(text.data(), text.size())) {
        lastError = kWriteFailed;
        return false;
    }
    return true;
}
