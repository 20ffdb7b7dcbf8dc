/*
 * Loads an optional library named in the registry and calls its functions to convert goods codes,
 * client codes and their records. The library sits in one shared pointer under a mutex; each call
 * takes its own reference, looks the function up by name, and passes data through fixed-size
 * structures. A call returns false when there is no function to call, and its outputs are then
 * left untouched.
 */
#include "server/device/ravl_lib.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "common/logger.h"
#include "common/reg_config.h"
#include "platform/dynamic_library.h"
#include "common/registry.h"
#include "server/device/ravl_lib_abi.h"

namespace {

std::mutex g_mutex;
std::shared_ptr<CDynamicLibrary> g_library;

// The loaded library, kept alive for the caller's call even when unloaded meanwhile.
std::shared_ptr<CDynamicLibrary> Library() {
    std::lock_guard lock(g_mutex);
    return g_library;
}

// F must match the library's real signature, as the cast checks nothing. The pointer stays valid
// only while the library is loaded, so callers keep their `lib` reference until the call is over.
template <typename F>
F Function(const std::shared_ptr<CDynamicLibrary>& lib, const char* name) {
    return lib ? reinterpret_cast<F>(lib->Symbol(name)) : nullptr;
}

// Cuts text that does not fit: a 14-byte field takes 13 bytes and the terminator. The size must be
// at least 1, or size - 1 wraps round.
void CopyText(char* dst, size_t size, const std::string& src) {
    size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Stops at the terminator or at the end of the buffer, so a field the library filled completely is
// still read within its bounds.
std::string FromBuffer(const char* buf, size_t size) { return std::string(buf, strnlen(buf, size)); }

RavlPluData ToAbi(const PluRecord& r) {
    RavlPluData d{};
    CopyText(d.plu, sizeof d.plu, r.plu);
    CopyText(d.pluName, sizeof d.pluName, r.pluName);
    d.price = r.price;
    d.salePrice = r.salePrice;
    d.department = r.department;
    d.discount = r.discount;
    d.q = r.q;
    d.sq = r.sq;
    d.dq = r.dq;
    d.found = r.found;
    d.noDiscount = r.noDiscount;
    d.taxGroup = r.taxGroup;
    d.pluGroup = r.pluGroup;
    return d;
}

void FromAbi(const RavlPluData& d, PluRecord& r) {
    r.plu = FromBuffer(d.plu, sizeof d.plu);
    r.pluName = FromBuffer(d.pluName, sizeof d.pluName);
    r.price = d.price;
    r.salePrice = d.salePrice;
    r.department = d.department;
    r.discount = d.discount;
    r.q = d.q;
    r.sq = d.sq;
    r.dq = d.dq;
    r.found = d.found;
    r.noDiscount = d.noDiscount;
    r.taxGroup = d.taxGroup;
    r.pluGroup = d.pluGroup;
}

RavlClientData ToAbi(const ClientRecord& r) {
    RavlClientData d{};
    CopyText(d.code, sizeof d.code, r.code);
    CopyText(d.clientName, sizeof d.clientName, r.clientName);
    d.discount = r.discount;
    d.credit = r.credit;
    d.accumSumma = r.accumSumma;
    CopyText(d.track2, sizeof d.track2, r.track2);
    return d;
}

void FromAbi(const RavlClientData& d, ClientRecord& r) {
    r.code = FromBuffer(d.code, sizeof d.code);
    r.clientName = FromBuffer(d.clientName, sizeof d.clientName);
    r.discount = d.discount;
    r.credit = d.credit;
    r.accumSumma = d.accumSumma;
    r.track2 = FromBuffer(d.track2, sizeof d.track2);
}

}  // namespace

bool CRavlLib::Load() {
    std::string path;
    // No configured path is a normal state, not a failure: the previous library is dropped and the
    // result is true. False comes only from a library that would not open.
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, kRavlLibValue, path) != RegStatus::Ok ||
        path.empty()) {
        Unload();
        return true;
    }
    return LoadFrom(path);
}

bool CRavlLib::LoadFrom(const std::string& absolutePath) {
    auto lib = std::make_shared<CDynamicLibrary>();
    if (!lib->Open(absolutePath)) {
        LogPrint("[Ravlen] Не удалось загрузить библиотеку %s: %s", absolutePath.c_str(), lib->Error().c_str());
        // A failed load also drops the library loaded before, so calls do not go on with one that
        // is no longer configured.
        Unload();
        return false;
    }
    std::lock_guard lock(g_mutex);
    // The new library is opened before the lock is taken, so callers keep using the old one until
    // this swap. A call already running holds the old one until it ends.
    g_library = std::move(lib);
    return true;
}

void CRavlLib::Unload() {
    std::lock_guard lock(g_mutex);
    g_library.reset();
}

bool CRavlLib::IsLoaded() { return Library() != nullptr; }

bool CRavlLib::GetRealPlu(const char* code, std::string& out) {
    auto lib = Library();
    auto f = Function<RavlGetRealPlu>(lib, "GetRealPlu");
    if (!f) return false;
    // Zeroed, so a function that writes nothing gives an empty string; at most 18 characters are
    // read back.
    char buf[19] = {};
    f(code ? code : "", buf);
    out = FromBuffer(buf, sizeof buf - 1);
    return true;
}

bool CRavlLib::GetRealPluData(const char* code, const double* quantity, PluRecord& record) {
    auto lib = Library();
    auto f = Function<RavlGetRealPluData>(lib, "GetRealPluData");
    if (!f) return false;
    RavlPluData d = ToAbi(record);
    // The library gets a pointer to a copy, so the caller's quantity cannot change. A null
    // quantity is passed on as null, which keeps it distinct from 0.
    double q = quantity ? *quantity : 0;
    f(code ? code : "", quantity ? &q : nullptr, &d);
    // The whole record is written back, so fields the library left alone return as they went in,
    // except that long texts come back cut to the structure's size.
    FromAbi(d, record);
    return true;
}

bool CRavlLib::GetRealClientCode(const char* code, std::string& out) {
    auto lib = Library();
    auto f = Function<RavlGetRealClientCode>(lib, "GetRealClientCode");
    if (!f) return false;
    char buf[14] = {};
    f(code ? code : "", buf);
    out = FromBuffer(buf, sizeof buf - 1);
    return true;
}

bool CRavlLib::GetRealClientData(ClientRecord& record) {
    auto lib = Library();
    auto f = Function<RavlGetRealClientData>(lib, "GetRealClientData");
    if (!f) return false;
    // The record is both question and answer: what the caller filled in goes to the library, and
    // the same structure is read back. True means the function was called, not that a client was
    // found.
    RavlClientData d = ToAbi(record);
    f(&d);
    FromAbi(d, record);
    return true;
}
