/*
 * Reads the width numbers in label template fields and finds the smallest one given to a named
 * field. LabelTemplateFieldWidth cuts each field out of the template and hands its width text to
 * LabelFieldWidth, skipping fields whose width is malformed or zero.
 */
#include "common/label_footer.h"

#include <cstdlib>
#include <string>

bool LabelFieldWidth(std::string_view text, long& width) {
    width = 0;
    if (text.empty()) return true;
    const size_t sign = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (sign == text.size()) return false;
    for (size_t k = sign; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    // The copy supplies the terminating zero that strtol needs and a string_view may lack.
    width = std::strtol(std::string(text).c_str(), nullptr, 10);
    return true;
}

size_t LabelTemplateFieldWidth(std::string_view tpl, char open, char close, std::string_view name) {
    size_t narrowest = 0;
    // The search resumes right after the opening character, not after the field, so in
    // "{x{footer1,9}" the inner field is still found.
    for (size_t at = tpl.find(open); at != std::string_view::npos; at = tpl.find(open, at + 1)) {
        const size_t end = tpl.find(close, at + 1);
        if (end == std::string_view::npos) break;   // a field still open at the end is not printed
        const std::string_view field = tpl.substr(at + 1, end - at - 1);
        // The printer starts a field anew at each opening character.
        if (field.find(open) != std::string_view::npos) continue;
        const size_t comma = field.find(',');
        const std::string_view fieldName = field.substr(0, comma);
        if (fieldName.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) {
            char c = fieldName[k];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            same = c == name[k];
        }
        if (!same || comma == std::string_view::npos) continue;
        // Further commas are dropped, as the printer reads the width.
        std::string widthText;
        // "footer1,1,2" thus has the width 12.
        for (char c : field.substr(comma + 1))
            if (c != ',') widthText.push_back(c);
        long width = 0;
        if (!LabelFieldWidth(widthText, width) || width == 0) continue;
        // Only the size counts, not the sign: "{footer1,30}{Footer1,-22}" gives 22.
        const size_t n = size_t(width < 0 ? -width : width);
        if (!narrowest || n < narrowest) narrowest = n;
    }
    return narrowest;
}
