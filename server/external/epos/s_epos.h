#pragma once
// The Epos payment terminal (equipment type 58), driven through its vendor's component for every
// operation with small XML requests and answers.
#include <string>

#include "server/device/cash_reg.h"

class CSEpos final : public ICashReg {
public:
    static constexpr int kEqType = 58;

    // terminal: the terminal id the factory number gives, read by the strict reader (the row
    // makes no device when it does not read); factoryNumber is the text the history keeps.
    CSEpos(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& factoryNumber, int terminal,
           const std::string& eqInfo);

    std::string GetName() override;
    std::string GetErrorText() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode, int* copies,
                 std::string* slip) override;

private:
    const std::string m_terminalId;   // at most 8 characters
    const int m_terminal;             // the same as a number, as the requests carry it
    const std::string m_component;    // at most 255 characters
    std::string m_answerText;
};
