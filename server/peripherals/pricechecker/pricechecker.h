#pragma once
// The price checker's frames. The checker sends AB, one byte the server ignores, then the
// scanned code; the server answers with a screen of two lines of 30 characters:
// AB 00 3C (60, the length of the text) and the two lines padded with spaces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/devkit/checker_listener.h"

namespace pricechecker {

constexpr uint8_t kFrameStart = 0xAB;
constexpr size_t kCodeOffset = 2;
constexpr size_t kMaxCode = 100;
constexpr size_t kLineWidth = 30;
constexpr size_t kAnswerSize = 3 + 2 * kLineWidth;

// The code of a request frame: its bytes from kCodeOffset on without control characters and
// spaces, at most kMaxCode of them. False for a frame that does not begin with kFrameStart.
bool DecodeRequest(std::string_view frame, std::string& code);
// The 63-byte answer frame; each line cut or padded to kLineWidth.
std::string EncodeAnswer(std::string_view line1, std::string_view line2);

}  // namespace pricechecker

class CPriceChecker : public devkit::CCheckerListener {
public:
    CPriceChecker() : CCheckerListener(UdpReply::ToSource) {}

    // The two lines for a scanned code, each at most 30 characters; left empty here.
    virtual void Lookup(const std::string& code, std::string& line1, std::string& line2);

protected:
    std::string BuildAnswer(std::string_view request) override;
};
