#include "server/devkit/device_text.h"

#include "common/text.h"

namespace devkit {

std::string ToOem(std::string_view text) { return Cp1251ToCp866(text); }
std::string FromOem(std::string_view text) { return Cp866ToCp1251(text); }

std::string FitText(std::string_view text, size_t width, char pad) {
    std::string s(CutTo(text, width));
    s.resize(width, pad);
    return s;
}

std::string OneOrTwoLines(std::string_view text, size_t lineWidth) {
    return FitText(text, text.size() <= lineWidth ? lineWidth : 2 * lineWidth);
}

std::string FieldText(std::string_view field) {
    size_t zero = field.find('\0');
    return std::string(field.substr(0, zero));
}

std::string XmlText(std::string_view text, bool quotes) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += quotes ? "&quot;" : "\""; break;
        case '\'': out += quotes ? "&apos;" : "'"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace devkit
