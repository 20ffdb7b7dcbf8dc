#pragma once
// The data layer's questions and messages on the terminal, for the headless switches. Messages
// go to standard output (errors to standard error) in UTF-8; a question reads a line from
// standard input, or is answered Yes at once with assumeYes.
#include <iosfwd>
#include <string>

#include "manager/data/manager_ui.h"

class CTerminalUi : public IManagerUi {
public:
    CTerminalUi(std::istream& in, std::ostream& out, std::ostream& err, bool assumeYes)
        : m_in(in), m_out(out), m_err(err), m_assumeYes(assumeYes) {}

    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, Icon icon, bool defaultNo) override;
    void ShowDbError(const std::string& text) override;
    bool PickServer(CRavlConfig& config) override;
    int AskLogin(LoginDetails& details) override;
    void TableCleared(int message) override;
    // The headless switches save nothing a workplace edits: nothing is written over.
    WriteOverAnswer AskWriteOver(const std::string&, const std::vector<ChangedValue>&) override {
        return WriteOverAnswer::Back;
    }
    // A message is one line on the terminal, a path in it read and copied whole.
    const char* PlaceGap() const override { return " "; }

private:
    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    bool m_assumeYes;
};
