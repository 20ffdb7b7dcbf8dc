/*
 * Turns a request frame into an answer frame: BuildAnswer decodes the code and lets the virtual
 * Lookup fill two lines, or puts an error text in them if the frame has the wrong start byte, then
 * encodes both.
 */
#include "server/peripherals/pricechecker/pricechecker.h"

#include "server/devkit/device_text.h"

namespace {

const char* const kErrorLine = "        ОШИБКА        ";
const char* const kUnknownCommandLine = " Неизвестная  команда ";

}  // namespace

namespace pricechecker {

bool DecodeRequest(std::string_view frame, std::string& code) {
    code.clear();
    if (frame.empty() || uint8_t(frame[0]) != kFrameStart) return false;
    // AB 00 34 36 0D gives "46"; a frame with nothing past the second byte gives an empty code and
    // still counts as a request.
    for (size_t i = kCodeOffset; i < frame.size() && code.size() < kMaxCode; ++i) {
        // Scanners end the code with CR or LF and some pad it; bytes from 80 up are text.
        if (uint8_t(frame[i]) > 0x20) code += frame[i];
    }
    return true;
}

std::string EncodeAnswer(std::string_view line1, std::string_view line2) {
    std::string frame{char(kFrameStart), '\x00', char(2 * kLineWidth)};
    frame += devkit::FitText(line1, kLineWidth);
    frame += devkit::FitText(line2, kLineWidth);
    return frame;
}

}  // namespace pricechecker

// Both lines stay empty, which the encoder pads into a blank screen.
void CPriceChecker::Lookup(const std::string&, std::string&, std::string&) {}

std::string CPriceChecker::BuildAnswer(std::string_view request) {
    std::string line1, line2, code;
    if (pricechecker::DecodeRequest(request, code)) {
        Lookup(code, line1, line2);
    } else {
        line1 = kErrorLine;
        line2 = kUnknownCommandLine;
    }
    return pricechecker::EncodeAnswer(line1, line2);
}
