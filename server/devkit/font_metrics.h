#pragma once
// Pixel widths of text in a proportional font, for devices whose screens are laid out by the
// width the text takes rather than by its characters. The font is found through fontconfig and
// its glyphs measured with FreeType, hinted at a fixed pixel size as a screen font would be.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace devkit {

class CFontMetrics {
public:
    // pattern: a fontconfig pattern ("Liberation Sans"); pixelSize: the em in pixels.
    CFontMetrics(const char* pattern, int pixelSize);
    ~CFontMetrics();
    CFontMetrics(const CFontMetrics&) = delete;
    CFontMetrics& operator=(const CFontMetrics&) = delete;

    // False when no font could be loaded; Width then answers 0.
    bool Valid() const;
    // The sum of the glyphs' advances in whole pixels, without kerning, of code page 1251 text.
    long Width(std::string_view cp1251) const;
    // The font file in use (for the log and the tests).
    std::string File() const;

private:
    struct Face;
    std::unique_ptr<Face> m_face;
    mutable std::mutex m_lock;  // a FreeType face serves one thread at a time
};

}  // namespace devkit
