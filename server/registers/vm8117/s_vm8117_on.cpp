/*
 * Serves a register that is reached through a work folder instead of a line: tables go out as
 * files, receipts come in as files. A load raises m_loading, walks the database with this device
 * as the receiver, gathers encoded records in m_table and writes them out in one piece; the
 * delivered rows lose their marks only after that write has succeeded. Reading history goes
 * through the folder's files in name order and takes each one twice, first to delete its stored
 * period and then to import its records. Failures are left in lastError, where positive codes
 * belong to this device and negative ones to the base class.
 */
#include "server/registers/vm8117/s_vm8117_on.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/registers/vm8117/vm8117.h"

using namespace vm8117;

namespace {

constexpr size_t kChunk = 512;

// Both registered types share this factory; 52 selects the 8119 variant and the row's version
// later selects the record format of history files.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    return std::make_shared<CSVM8117ON>(row.eqType == 52, row.eqId, row.sectionId.c_str(), penny, row.mode,
                                        row.version, row.eqInfo);
}

CDeviceRegistrar g_vm8117on(42, Make);
CDeviceRegistrar g_vm8119on(52, Make);

// The number the folder's own name begins with (the register's factory number names its folder).
int FolderNumber(const std::string& folder) {
    // Trailing separators are dropped first, otherwise the last path part would be empty.
    // "/work/00001234/" leaves "00001234" and gives 1234; a name that does not start with a digit
    // gives 0.
    std::string path = folder;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    long value = 0;
    size_t i = 0;
    // Stopping after nine digits keeps the value at 999999999 or less, which fits an int.
    for (; i < name.size() && i < 9 && name[i] >= '0' && name[i] <= '9'; ++i) value = value * 10 + (name[i] - '0');
    return int(value);
}

// History files: the extension read as a number is 199, or it is HST in any case.
bool IsHistoryFile(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A name without a dot, or one ending in a dot, has no extension to compare.
    if (dot == std::string::npos || dot + 1 >= name.size()) return false;
    const std::string ext = name.substr(dot + 1);
    if (EqualsNoCase1251(ext, "HST")) return true;
    // Read whole: "199x" or "199 " is another file's name.
    long long number = 0;
    bool overflow = false;
    return ReadWhole(ext, number, overflow) && number == 199;
}

struct DirCloser {
    void operator()(DIR* d) const { if (d) ::closedir(d); }
};

}  // namespace

CSVM8117ON::CSVM8117ON(bool model8119, int eqId_, const char* sectionId_, int penny_, uint8_t mode_,
                       uint8_t version, const std::string& folder)
    : ICashReg(eqId_, sectionId_, penny_, mode_),
      m_8119(model8119),
      m_version(version),
      m_import(*this, Road::Files, [this](const std::string& text) { Log(text); }) {
    // The path is cut to 258 bytes and ends in a slash, since file names are appended to it
    // directly. An empty path stays empty, which the loads and ReadHistory report as
    // kOfflineNoFolder.
    m_folder = folder.substr(0, std::min<size_t>(folder.size(), 258));
    if (!m_folder.empty() && m_folder.back() != '/') m_folder.push_back('/');
    m_factory = FolderNumber(m_folder);
}

std::string CSVM8117ON::GetName() { return m_8119 ? "ОН \"ВМ 8119\"" : "ОН \"ВМ 8117\""; }

void CSVM8117ON::Log(const std::string& text) {
    if (text.empty()) return;
    LogPrint(m_8119 ? "[ОН 8119 (%08u)] %s" : "[ОН 8117 (%08u)] %s", unsigned(m_factory), text.c_str());
}

std::string CSVM8117ON::GetErrorText() {
    switch (lastError) {
    case 0: return "OK";
    case kOfflineNoFolder: return "Рабочий каталог не определен";
    case kOfflineFolderMissing: return "Рабочий каталог не найден";
    case kOfflineOpen: return "Ошибка открытия файла";
    case kOfflineList: return "Ошибка чтения каталога";
    case kOfflineRemove: return "Ошибка удаления файла";
    case kOfflineWrite: return "Ошибка записи в файл";
    case kOfflineCreate: return "Ошибка создания файла";
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

bool CSVM8117ON::Fail(int code) {
    lastError = code;
    return false;
}

bool CSVM8117ON::FolderExists() const {
    struct stat st {};
    return !m_folder.empty() && ::stat(m_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CSVM8117ON::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!FolderExists()) return;
    // One byte of size is kept back, so a size of 5 gives four digits and a size of 0 gives an
    // empty text.
    info = Format("%08d", m_factory).substr(0, size ? size - 1 : 0);
    flag = 1;
}

// ---- tables -----------------------------------------------------------------------------------

bool CSVM8117ON::WriteTable(const char* name, bool done) {
    // The load is closed and its buffer emptied before the outcome is looked at, so a failed walk
    // leaves no records for the next load and the file in the folder is not touched.
    m_loading = false;
    std::string data = std::move(m_table);
    m_table.clear();
    if (!done) return false;
    if (!WriteFileAtomically(m_folder + name, data, 0644)) {
        Log(SystemErrorText(errno));
        return Fail(kOfflineWrite);
    }
    return true;
}

bool CSVM8117ON::LoadTable(const char* name, const std::function<bool(CSqlManager&)>& walk) {
    if (m_folder.empty()) return Fail(kOfflineNoFolder);
    lastError = 0;
    if (!FolderExists()) {
        // The text is made from ENOENT and not from errno, because the check also fails when stat
        // succeeds on something that is not a directory.
        Log(SystemErrorText(ENOENT));
        return Fail(kOfflineCreate);
    }
    m_table.clear();
    m_loading = true;
    CSqlManager walker;
    // The walk is an argument, so it has finished filling m_table before WriteTable takes the
    // buffer.
    return WriteTable(name, walk(walker));
}

// The markedOnly argument is unused: the written file replaces the previous one.
bool CSVM8117ON::LoadPlu(bool) {
    // The goods are the register's once their file is written: the marks go only then.
    std::vector<int> delivered;
    if (!LoadTable(kGoodsFileName,
                   [&](CSqlManager& walker) { return walker.SendOfflinePlu(this, -1, false, false, &delivered); }))
        return false;
    CSqlManager marks;
    return marks.ClearOfflinePluMarks(this, delivered);
}

bool CSVM8117ON::LoadClients(bool) {
    std::vector<int> delivered;
    if (!LoadTable(kClientsFileName,
                   [&](CSqlManager& walker) { return walker.SendOfflineClients(this, -1, false, false, &delivered); }))
        return false;
    CSqlManager marks;
    return marks.ClearOfflineClientMarks(this, delivered);
}

bool CSVM8117ON::SendPlu(const OfflinePluRecord& plu) {
    // Records are accepted only inside LoadTable, as there is no link to carry a single one.
    if (!m_loading) return Fail(kErrData);
    // Goods without a code count as done and add nothing to the table.
    if (plu.plu.empty()) return true;
    if (plu.plu.size() > kCodeWidth) return devkit::RefuseCode(*this, plu.plu);
    if (devkit::GoodsValue wide; !GoodsFit(*this, plu.plu, plu.price, plu.discount, wide))
        return devkit::RefuseValue(*this, plu.plu, wide);
    m_table += GoodsBytes(LoadedGoods(plu, penny != 0));
    return true;
}

bool CSVM8117ON::SendClient(const OfflineClientRecord& client) {
    if (!m_loading) return Fail(kErrData);
    if (client.code.empty()) return true;
    if (devkit::GoodsValue wide; !ClientFit(*this, client.code, client.discount, 0, devkit::BitsField(32), wide))
        return devkit::RefuseClientValue(*this, client.code, wide);
    m_table += ClientBytes(LoadedClient(client));
    return true;
}

// ---- history ----------------------------------------------------------------------------------

bool CSVM8117ON::ReadHistory() {
    if (m_folder.empty()) return Fail(kOfflineNoFolder);
    lastError = 0;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(m_folder.c_str()));
    if (!dir) return Fail(kOfflineFolderMissing);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work in between may set it.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        Log(SystemErrorText(errno));
        return Fail(kOfflineList);
    }
    // readdir gives no particular order, so sorting makes each run import in the same sequence.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // The period pass must come first: run after the import, its deletion would remove the
        // rows just stored.
        if (!ImportFile(name, true) || !ImportFile(name, false)) return false;
    }
    return true;
}

bool CSVM8117ON::ImportFile(const std::string& name, bool periodPass) {
    if (!IsHistoryFile(name)) return true;
    const std::string path = m_folder + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const auto size = size_t(st.st_size);
    // A file the register is still writing: taken at a later GET_HISTORY, once whole.
    if (size % kChunk != 0) {
        // Logged in the first pass only, so one GET_HISTORY reports the file once.
        if (periodPass) Log(Format("Файл %s не дописан", name.c_str()));
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(kOfflineOpen);
    const bool fullRecords = m_version != 0;
    const size_t recordSize = fullRecords ? kFullRecord : kShortRecord;
    // Records do not run across blocks: at most 6 full or 16 short ones are taken from each, and
    // bytes after them are passed over.
    const size_t perChunk = fullRecords ? 6 : 16;
    const std::string factory = Format("%08d", m_factory);
    SysTime start, end;
    bool hasStart = false, hasEnd = false;
    size_t done = 0;
    std::string chunk(kChunk, '\0');
    while (done < size) {
        in.read(chunk.data(), std::streamsize(std::min(kChunk, size - done)));
        const auto got = size_t(in.gcount());
        if (got == 0) break;
        done += got;
        // The second bound keeps a short read from yielding a record that is only partly there.
        const size_t records = std::min(perChunk, got / recordSize);
        for (size_t i = 0; i < records; ++i) {
            const std::string bytes = chunk.substr(i * recordSize, recordSize);
            // A slot whose first byte is 0xFF is skipped before it is decoded.
            if (uint8_t(bytes[0]) == 0xFF) continue;
            const ReceiptRecord r(bytes, fullRecords);
            if (periodPass) {
                if (r.Type() == 2 || r.Type() == 3) {
                    const SysTime when = fullRecords ? r.FullDate() : r.ShortDate();
                    // Type 2 sets the start of the period and type 3 its end; if a file holds
                    // several, the last of each counts.
                    if (r.Type() == 2) start = when, hasStart = true;
                    else end = when, hasEnd = true;
                }
            } else if (sql && sql->IsConnected()) {
                // m_client is passed to each call, so a receipt's client carries over from record
                // to record and across blocks.
                m_import.Import(*sql, r, factory, false, 0, m_client);
            }
        }
        // Progress is reported after each block in both passes, and a failed report ends the whole
        // read with kErrSocket.
        if (!SendProgress(connection.load(), int(done), int(size))) {
            lastError = kErrSocket;
            Log(GetErrorText());
            return false;
        }
    }
    if (periodPass && hasStart) {
        // Without a type 3 record the period is passed with no end; without a type 2 record
        // nothing is deleted. A failed deletion stops the read before this file's import pass.
        if (!sql || !sql->DeleteHistoryPeriod(this, start, hasEnd ? &end : nullptr)) return Fail(kErrSql);
    }
    return true;
}
