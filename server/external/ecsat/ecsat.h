#pragma once
// The Ecsat payment terminal's component, loaded for each operation. Its export "PassOperation"
// takes eleven arguments (C calling convention):
//   terminal id, operation (32-bit), amount in minor units as low and high 32-bit halves,
//   currency text, the caller's text; out: result code (32-bit), error text, slip copies
//   (32-bit), slip text, the new operation's code.
// The three out texts are the component's: the server hands each back to the component's
// "ReleaseText" once it has copied it. A component without either export cannot be used.
//
// The component comes in two forms. The library form is a vendor library in the plug-in folder,
// named by its file name. The object form (a COM object elsewhere) is a class registered in the
// settings store, named by its ProgID or its class id in braces: the class's registered library
// exports the same two entries.
#include <cstdint>
#include <string>

#include "server/devkit/vendor_component.h"

extern "C" {
using EcsatPassOperation = void (*)(const char* terminalId, int32_t operation, uint32_t amountLow,
                                    uint32_t amountHigh, const char* currency, const char* text, int32_t* resultCode,
                                    char** errorText, int32_t* copies, char** slip, char** operationCode);
using EcsatReleaseText = void (*)(char* text);
}

inline constexpr const char* kEcsatPassOperation = "PassOperation";
inline constexpr const char* kEcsatReleaseText = "ReleaseText";

enum EcsatComponentOperation : int32_t {
    kEcsatSale = 0,
    kEcsatCancel = 2,
    kEcsatRefund = 3,
    kEcsatCloseDay = 7,
    kEcsatService = 50,
};

// One operation's arguments.
struct EcsatRequest {
    std::string terminalId;
    int32_t operation = 0;
    int64_t amount = 0;   // minor units
    const char* currency = "";
    std::string text;
};

// What one call gave back, copied out of the component's texts.
struct EcsatResult {
    int32_t resultCode = 0;
    int32_t copies = 0;
    std::string errorText;
    std::string slip;
    bool hasSlip = false;
    std::string operationCode;
    bool hasOperationCode = false;
};

// Why the object form could not be used: the system's code of the failure and its description.
struct EcsatObjectError {
    uint32_t code = 0;
    std::string description;
};

// The library form: loads the library by name, calls the operation, copies and releases what it
// returned, and unloads it. NotLoaded when the library or one of its exports is missing; Cut when
// the process's stop ended the wait for the component (devkit::CallCutByStop).
devkit::ComponentCall CallEcsatComponent(const std::string& componentName, const EcsatRequest& request,
                                         EcsatResult& result);
// The object form: the same through the class registered under the name. NotLoaded, with the
// reason, when the name is no registered class, its library does not load or lacks an export.
devkit::ComponentCall CallEcsatObject(const std::string& name, const EcsatRequest& request, EcsatResult& result,
                                      EcsatObjectError& error);
