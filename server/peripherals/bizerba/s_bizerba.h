#pragma once
// CSBizerba: the Bizerba BC II label scale (equipment type 66) over TCP as a device of the
// server. SEND_PLU loads the device's goods list as goods records with their name, price, shelf
// life and barcode, each with its extra text first when the goods has one; SERVICE SET_CONFIG:
// writes the two barcode formats and the shop text. The connection is made by the first request
// and closed after each command.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/bizerba/bizerba.h"

// eqInfo and SET_CONFIG: "weighed prefix\tweighed format\tpiece prefix\tpiece format\tprice per
// piece\tshop line 1\tshop line 2": a field counts only when its TAB follows it; the last is the
// rest of the text.
struct BizerbaSettings {
    uint8_t weighedPrefix = 0, piecePrefix = 0;
    int weighedFormat = 0, pieceFormat = 0;
    bool pricePerPiece = false;
};

class CSBizerba final : public ICashReg, public CBizerba {
public:
    static constexpr int kEqType = 66;
    static constexpr int kCapacity = 6000;

    CSBizerba(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& eqInfo);
    ~CSBizerba() override;
    // The row's eqInfo read (ParseInfo); a row whose numbers do not fit makes no device.
    bool InfoFits() const { return m_infoFits; }

    CClientSocket* GetClientSocket() override { return this; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

    // Reads the fields present into the settings; the shop lines (1251) into the outputs given.
    // False, with lastError set and the settings as they were, when a number does not read or
    // does not fit where it goes.
    bool ParseInfo(const std::string& text, std::string* shop1, std::string* shop2);

    BizerbaSettings settings;
    int deviceResult = 0;

private:
    bool m_infoFits = true;
};
