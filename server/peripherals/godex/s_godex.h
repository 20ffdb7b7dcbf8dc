#pragma once
// CSGodex (equipment type 68): a label printer reached only through a print queue. Each label of
// PRINT_LABEL is the row's template with the label's values put in, sent as one raw job; GET_INFO
// answers the printer's name while the queue is on line.
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/print_channel.h"

class CSGodex final : public ICashReg {
public:
    static constexpr int kEqType = 68;

    CSGodex(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& printer,
            const std::string& footer1, const std::string& footer2, const std::vector<uint8_t>& tpl);

    std::string GetName() override { return "ПШК \"Godex\""; }
    bool CheckLabel(const LabelRecord& label) override;
    bool PrintLabel(const LabelRecord& label) override;
    bool PrintLabels() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    // 0 when the queue is on line, else 255.
    int Status();

private:
    // The label's job text from the template; false, with the error, when it cannot be made.
    bool Render(const LabelRecord& label, std::string& text);

    std::string m_printer;
    std::string m_footer1, m_footer2;
    std::string m_template;
};
