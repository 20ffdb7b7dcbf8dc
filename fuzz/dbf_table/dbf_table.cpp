// A table file as another program may leave it: the input is the whole file. It is opened, its
// records read, and every text, date and logical value must come back the same once written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dbf_table.h"
#include "fuzz/reached.h"
#include "platform/unique_fd.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kMaxRecords = 512;

// The reader opens only regular files, never through a link (a memfd's /proc/self/fd name is
// one): the input goes to a file of a folder of this process's own, removed at the end.
class InputFile {
public:
    InputFile() {
        char dir[] = "/tmp/ravlen-dbf-fuzz-XXXXXX";
        Require(::mkdtemp(dir) != nullptr);
        m_dir = dir;
        m_path = m_dir + "/input.dbf";
    }
    ~InputFile() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& Write(const uint8_t* data, size_t size) const {
        UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        Require(fd.Valid());
        for (size_t at = 0; at < size;) {
            const ssize_t n = ::write(fd.Get(), data + at, size - at);
            Require(n > 0);
            at += size_t(n);
        }
        return m_path;
    }

private:
    std::string m_dir;
    std::string m_path;
};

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
    static const InputFile input;
    const std::string& path = input.Write(data, size);

    for (int codePage : {866, 1251}) {
        CDbfTable table;
        DbfError error;
        if (!table.Open(path, false, codePage, error)) continue;
        fuzz::Reached();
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
