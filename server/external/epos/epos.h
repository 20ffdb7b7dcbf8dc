#pragma once
// The Epos payment terminal's component: a vendor library in the plug-in folder, loaded for
// each operation. Its export "PerformCardOperation" (C calling convention) takes a small XML
// request and the address of a text pointer, where it leaves its XML answer, and returns a
// 32-bit number. The answer text stays the component's; the server copies it before the
// library is unloaded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/devkit/vendor_component.h"

extern "C" {
using EposPerformCardOperation = int32_t (*)(const char* request, char** answer);
}

inline constexpr const char* kEposPerformCardOperation = "PerformCardOperation";
constexpr size_t kEposMaxRequest = 1023;

enum EposError : int {
    kEposLoadFailed = 1,
    kEposNotSupported = 2,
    kEposNoAnswer = 3,
    kEposBadAnswer = 4,
    kEposTimedOut = 5,   // the process's stop cut the wait for the component
    kEposBadCall = 254,
    kEposRefused = 255,
};

// The request for a payment operation, or "" for an operation the terminal does not know.
// text: the code of the operation to cancel (its markup characters are escaped).
std::string BuildEposRequest(int operation, int terminalId, const char* currency, int64_t amount,
                             const std::string& text);

// True for the operations whose request carries the amount line.
bool EposSendsAmount(int operation);

// The text of an element, its XML entities decoded, kept to size - 1 characters. 0 with the
// value (empty when the element is absent), kEposBadAnswer when it is not closed, kEposNoAnswer
// without an answer, kEposBadCall without a name or room.
int GetEposTagValue(const std::string* answer, const char* name, std::string& value, size_t size);

// Loads the component, runs the operation and unloads it; NotLoaded when the library or its
// export is missing, Cut when the process's stop ended the wait for it (devkit::CallCutByStop).
// hasAnswer: the component left an answer (copied to `answer`).
devkit::ComponentCall CallEposComponent(const std::string& componentName, const std::string& request,
                                        std::string& answer, bool& hasAnswer, int32_t& returned);
