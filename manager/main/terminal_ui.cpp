/*
 * Answers the data layer's messages and questions on plain streams, without a window. Text arrives
 * in code page 1251 and goes through ForTerminal before it is written. Calls that would need a
 * dialog return the cancelled answer, so a headless run does not wait for a window.
 */
#include "manager/main/terminal_ui.h"

#include <istream>
#include <ostream>

#include "common/text.h"

namespace {
// One line for the terminal: the message boxes' CR LF become plain line breaks.
std::string ForTerminal(const std::string& text) {
    std::string out = Cp1251ToUtf8(text);
    // Only the CR goes, so "a\r\nb" still prints as two lines.
    std::erase(out, '\r');
    return out;
}

// The whole line must match: an empty line, or "y" with a blank beside it, counts as No. The cast
// to unsigned char is needed because tolower is undefined for negative values.
bool IsYes(std::string answer) {
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes" || answer == Cp1251ToUtf8("д") || answer == Cp1251ToUtf8("да");
}
}  // namespace

void CTerminalUi::ShowMessage(const std::string& text, const std::string& caption, Icon icon) {
    std::ostream& to = icon == Icon::Error || icon == Icon::Warning ? m_err : m_out;
    if (caption == text) to << ForTerminal(text) << '\n';
    else to << ForTerminal(caption) << ": " << ForTerminal(text) << '\n';
    to.flush();
}

// The default button is ignored: No is the default for every question here.
bool CTerminalUi::AskYesNo(const std::string& text, const std::string& caption, Icon, bool) {
    m_out << ForTerminal(caption) << ": " << ForTerminal(text);
    if (m_assumeYes) {
        m_out << " y\n";
        m_out.flush();
        return true;
    }
    m_out << " [y/N] ";
    m_out.flush();
    std::string answer;
    // End of input, as with a closed pipe, counts as No.
    if (!std::getline(m_in, answer)) {
        m_out << '\n';
        return false;
    }
    return IsYes(answer);
}

void CTerminalUi::ShowDbError(const std::string& text) {
    m_err << ForTerminal(text) << '\n';
    m_err.flush();
}

// No server list and no login dialog on the terminal: both count as cancelled.
bool CTerminalUi::PickServer(CRavlConfig&) { return false; }

int CTerminalUi::AskLogin(LoginDetails& details) {
    ShowDbError(details.error);
    return LoginCancel;
}

void CTerminalUi::TableCleared(int) {}
