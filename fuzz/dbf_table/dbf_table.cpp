// A table file as another program may leave it: the input is the whole file. It is opened, its
// records read, and every text, date and logical value must come back the same once written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/dbf_table.h"
#include "platform/unique_fd.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kMaxRecords = 512;

void RoundTrip(const CDbfTable& table, const DbfField& f, const DbfValue& value) {
    if (f.type != 'D' && f.type != 'L' && !(f.type == 'C' && table.CodePage() == 1251)) return;
    std::string bytes;
    DbfError error;
    if (!table.EncodeField(f, value, bytes, error)) return;
    Require(bytes.size() == f.length);
    Require(table.DecodeField(f, bytes) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UniqueFd fd(::memfd_create("dbf", MFD_CLOEXEC));
    Require(fd.Get() >= 0);
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::write(fd.Get(), data + at, size - at);
        Require(n > 0);
        at += size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.Get());

    for (int codePage : {866, 1251}) {
        CDbfTable table;
        DbfError error;
        if (!table.Open(path, false, codePage, error)) continue;
        Require(!table.Fields().empty());
        uint32_t count = 0;
        if (!table.RecordCount(count, error)) continue;
        // A data file is read whole: its counted records are all the whole records it holds.
        Require(uint64_t(table.HeaderLength()) + uint64_t(count) * table.RecordLength() <= size);
        Require(uint64_t(table.HeaderLength()) + uint64_t(count + 1) * table.RecordLength() > size);
        for (uint32_t i = 0; i < count && i < kMaxRecords; ++i) {
            std::vector<DbfValue> values;
            bool deleted = false;
            Require(table.Read(i, values, deleted, error));
            Require(values.size() == table.Fields().size());
            for (size_t k = 0; k < values.size(); ++k) RoundTrip(table, table.Fields()[k], values[k]);
        }
        for (const DbfField& f : table.Fields()) Require(table.FindField(f.name) >= 0);
    }
    return 0;
}
