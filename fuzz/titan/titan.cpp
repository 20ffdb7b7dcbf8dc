// An answer of the register's web interface as any peer may send it: read as a result code, a
// state, a journal document, a last receipt, a document's content for the history, and inflated
// as a deflated body. Nothing may crash or throw, and a failure always comes with a text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "fuzz/reached.h"
#include "server/registers/titan/titan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string answer = Utf8ToUtf16(bytes);
    CTitan titan;
    if (titan.CheckAnswer(answer) == -1 && titan.lastErrorText.empty()) std::abort();
    TitanState state;
    TitanDocument doc;
    TitanLastReceipt last;
    std::u16string error;
    if (!titan.ParseState(answer, state, error) && error.empty()) std::abort();
    if (error.empty() && !state.serial.empty()) fuzz::Reached();
    error.clear();
    if (!titan.ParseDocument(answer, doc, error) && error.empty()) std::abort();
    if (error.empty() && !doc.kind.empty()) fuzz::Reached();
    titan.ParseLastReceipt(answer, last, error);
    std::string inflated;
    InflateBody(bytes, inflated);
    return 0;
}
