// Epos answers: whatever the component returns, reading an element ends with a value within its
// width, made of the element's own text: each byte is a byte of that text, or stands for one
// entity or character reference there (a named entity for its own character).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/reached.h"
#include "server/external/epos/epos.h"

namespace {

constexpr size_t kWidth = 20;

// Whether `value` is what the text from `text` on may be read as, up to the value's end.
class Explains {
public:
    Explains(std::string_view text, std::string_view value)
        : m_text(text), m_value(value), m_seen((text.size() + 1) * (value.size() + 1), false) {}

    bool From(size_t i, size_t j) {
        if (j == m_value.size()) return true;
        if (i == m_text.size()) return false;
        char& seen = m_seen[i * (m_value.size() + 1) + j];
        if (seen) return false;
        seen = true;
        if (m_text[i] == m_value[j] && From(i + 1, j + 1)) return true;
        const size_t semicolon = m_text[i] == '&' ? m_text.find(';', i + 1) : std::string_view::npos;
        if (semicolon == std::string_view::npos || semicolon - i > 10) return false;
        return Stands(m_text.substr(i + 1, semicolon - i - 1), m_value[j]) && From(semicolon + 1, j + 1);
    }

private:
    static bool Stands(std::string_view ref, char c) {
        if (ref.size() > 1 && ref[0] == '#') return true;
        static constexpr struct {
            std::string_view name;
            char c;
        } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& e : kNamed)
            if (ref == e.name) return c == e.c;
        return false;
    }

    std::string_view m_text, m_value;
    std::vector<char> m_seen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"ResultCode", "ResultText", "ChequeCount", "ChequeText", "OriginalCode"}) {
        std::string value;
        const int error = GetEposTagValue(&answer, name, value, kWidth);
        if (error != 0 && error != kEposBadAnswer) std::abort();
        if (value.size() > kWidth - 1 || (error != 0 && !value.empty())) std::abort();
        if (value.empty()) continue;
        const size_t open = answer.find(std::string("<") + name + ">");
        if (open == std::string::npos) std::abort();
        const size_t text = open + std::string_view(name).size() + 2;
        if (!Explains(std::string_view(answer).substr(text), value).From(0, 0)) std::abort();
        fuzz::Reached();
    }
    return 0;
}
