/*
 * Runs one terminal operation through a library loaded just for it, found either by file name or
 * through a registered class. Both public calls clear the result, load the library, look up its
 * two entries and meet in Call, which runs Pass on a thread of its own. That thread may outlive
 * the caller's wait, so it shares ownership of the library and of a private result, which is
 * copied to the caller only when the call is done.
 */
#include "server/external/ecsat/ecsat.h"

#include <memory>

#include "common/class_registry.h"
#include "platform/dynamic_library.h"
#include "server/devkit/vendor_component.h"

namespace {

// The codes a system's object creation gives for these failures.
constexpr uint32_t kBadClassName = 0x800401F3u;     // CO_E_CLASSSTRING
constexpr uint32_t kClassNotRegistered = 0x80040154u;   // REGDB_E_CLASSNOTREG
constexpr uint32_t kLibraryNotFound = 0x800401F8u;  // CO_E_DLLNOTFOUND
constexpr uint32_t kNoInterface = 0x80004002u;      // E_NOINTERFACE

// Copies a component's text and hands it back to the component.
bool TakeText(char* text, EcsatReleaseText release, std::string& out) {
    // Null means the component gave no text: out is left alone and nothing is released. An empty
    // text still returns true, which is how the has flags tell the two apart.
    if (!text) return false;
    out = text;
    release(text);
    return true;
}

// Bare addresses inside the library: they do not keep it loaded, so whoever uses them must also
// hold the library object.
struct Entries {
    EcsatPassOperation pass = nullptr;
    EcsatReleaseText release = nullptr;
};

template <typename Library>
bool FindEntries(const Library& library, Entries& entries) {
    entries.pass = reinterpret_cast<EcsatPassOperation>(library.Symbol(kEcsatPassOperation));
    entries.release = reinterpret_cast<EcsatReleaseText>(library.Symbol(kEcsatReleaseText));
    // Both are required, since without the release entry the component's texts could not be handed
    // back.
    return entries.pass && entries.release;
}

void Pass(const Entries& entries, const EcsatRequest& request, EcsatResult& result) {
    // The unsigned form makes the split exact: 5000000000 becomes low 705032704 and high 1.
    const uint64_t units = uint64_t(request.amount);
    // They start as null so that an output the component leaves unset reads as "no text".
    char* errorText = nullptr;
    char* slip = nullptr;
    char* code = nullptr;
    entries.pass(request.terminalId.c_str(), request.operation, uint32_t(units & 0xFFFFFFFFu), uint32_t(units >> 32),
                 request.currency, request.text.c_str(), &result.resultCode, &errorText, &result.copies, &slip, &code);
    TakeText(errorText, entries.release, result.errorText);
    result.hasSlip = TakeText(slip, entries.release, result.slip);
    result.hasOperationCode = TakeText(code, entries.release, result.operationCode);
}

// The operation on a thread that keeps the library loaded and owns its request and result.
template <typename Library>
devkit::ComponentCall Call(std::shared_ptr<Library> library, const Entries& entries, const EcsatRequest& request,
                           EcsatResult& result) {
    auto out = std::make_shared<EcsatResult>();
    // The lambda copies what it needs, as the caller's variables may be gone before the component
    // returns. The request's currency is a bare pointer, so its text must outlive the thread.
    const devkit::ComponentCall call =
        devkit::CallCutByStop([library, entries, request, out] { Pass(entries, request, *out); });
    // After a cut the thread may still be writing to out, so it is not read and the caller keeps
    // the cleared result.
    if (call == devkit::ComponentCall::Done) result = *out;
    return call;
}

}  // namespace

devkit::ComponentCall CallEcsatComponent(const std::string& componentName, const EcsatRequest& request,
                                         EcsatResult& result) {
    result = EcsatResult{};
    auto component = std::make_shared<devkit::CVendorComponent>();
    Entries entries;
    // Entries are looked up only after a successful load; either failure ends before any thread
    // starts.
    if (!component->Load(componentName) || !FindEntries(*component, entries)) return devkit::ComponentCall::NotLoaded;
    return Call(component, entries, request, result);
}

devkit::ComponentCall CallEcsatObject(const std::string& name, const EcsatRequest& request, EcsatResult& result,
                                      EcsatObjectError& error) {
    result = EcsatResult{};
    RegisteredClass cls;
    // A leading brace selects the lookup by class id; any other name, an empty one included, is
    // tried as a ProgID.
    const ClassLookup found = !name.empty() && name[0] == '{' ? FindClassById(name, cls) : FindClassByProgId(name, cls);
    // error is filled only together with NotLoaded; on Done or Cut it stays as the caller passed
    // it.
    if (found == ClassLookup::BadName) {
        error = {kBadClassName, "Недопустимое имя класса \"" + name + "\""};
        return devkit::ComponentCall::NotLoaded;
    }
    if (found != ClassLookup::Found) {
        error = {kClassNotRegistered, "Класс \"" + name + "\" не зарегистрирован"};
        return devkit::ComponentCall::NotLoaded;
    }
    // Released when the operation ends, as the object is.
    auto library = std::make_shared<CDynamicLibrary>();
    if (!library->Open(cls.library)) {
        error = {kLibraryNotFound, "Не удалось загрузить библиотеку класса " + cls.clsid + ": " + library->Error()};
        return devkit::ComponentCall::NotLoaded;
    }
    Entries entries;
    if (!FindEntries(*library, entries)) {
        error = {kNoInterface, "В библиотеке " + cls.library + " нет " + kEcsatPassOperation + " или " +
                                   kEcsatReleaseText};
        return devkit::ComponentCall::NotLoaded;
    }
    return Call(library, entries, request, result);
}
