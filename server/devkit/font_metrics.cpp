/*
 * Finds a font file through fontconfig, opens it with FreeType at one pixel size and measures a
 * string by adding up glyph advances. The constructor does all the loading and hands the face to
 * m_face only after every step has succeeded, so a non-null m_face means the object can measure.
 * After that Width alone uses the FreeType face, under m_lock, because each glyph load overwrites
 * the face's one glyph slot.
 */
#include "server/devkit/font_metrics.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "common/text.h"

namespace devkit {

namespace {

struct LibraryDone {
    void operator()(FT_Library l) const { FT_Done_FreeType(l); }
};
struct FaceDone {
    void operator()(FT_Face f) const { FT_Done_Face(f); }
};
struct PatternDone {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ConfigDone {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

// The file of the font that fontconfig picks for the pattern ("" when none).
std::string MatchFontFile(const char* pattern) {
    // A configuration of our own, released after the match, rather than the library's process-wide one.
    std::unique_ptr<FcConfig, ConfigDone> config(FcInitLoadConfigAndFonts());
    std::unique_ptr<FcPattern, PatternDone> wanted(FcNameParse(reinterpret_cast<const FcChar8*>(pattern)));
    if (!config || !wanted) return {};
    // FcFontMatch expects a pattern that has been through both substitutions: the configuration's
    // rules first, then defaults for what is still unset.
    FcConfigSubstitute(config.get(), wanted.get(), FcMatchPattern);
    FcDefaultSubstitute(wanted.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, PatternDone> match(FcFontMatch(config.get(), wanted.get(), &result));
    FcChar8* file = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file) return {};
    // The string belongs to the match pattern, so it is copied out before match is destroyed.
    return reinterpret_cast<const char*>(file);
}

}  // namespace

struct CFontMetrics::Face {
    // Declared before face so that it is destroyed after it: FT_Done_FreeType also frees the faces
    // still open, and a later FT_Done_Face would touch freed memory.
    std::unique_ptr<FT_LibraryRec_, LibraryDone> library;
    std::unique_ptr<FT_FaceRec_, FaceDone> face;
    std::string file;
};

CFontMetrics::CFontMetrics(const char* pattern, int pixelSize) {
    auto f = std::make_unique<Face>();
    f->file = MatchFontFile(pattern);
    FT_Library library = nullptr;
    if (f->file.empty() || FT_Init_FreeType(&library) != 0) return;
    f->library.reset(library);
    FT_Face face = nullptr;
    if (FT_New_Face(library, f->file.c_str(), 0, &face) != 0) return;
    f->face.reset(face);
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixelSize)) != 0) return;
    m_face = std::move(f);
}

CFontMetrics::~CFontMetrics() = default;

bool CFontMetrics::Valid() const { return m_face != nullptr; }

std::string CFontMetrics::File() const { return m_face ? m_face->file : std::string(); }

long CFontMetrics::Width(std::string_view cp1251) const {
    if (!m_face) return 0;
    const std::u16string text = Utf8ToUtf16(Cp1251ToUtf8(cp1251));
    std::lock_guard lock(m_lock);
    FT_Face face = m_face->face.get();
    long width = 0;
    for (char16_t c : text) {
        const FT_UInt glyph = FT_Get_Char_Index(face, FT_ULong(c));
        // Hinted advances are whole pixels, as a screen font measures them.
        if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0) continue;
        // Advances are in 1/64 of a pixel: 640 >> 6 is 10 pixels.
        width += long(face->glyph->advance.x >> 6);
    }
    return width;
}

}  // namespace devkit
