#include "common/dbf_watch.h"

#include <algorithm>

#include "common/text.h"
#include "common/timeouts.h"

namespace {

constexpr size_t kBlockBytes = 256 * 1024;

std::chrono::system_clock::time_point TimeOf(int64_t sec, int64_t nsec) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                         std::chrono::nanoseconds(nsec)));
}

}  // namespace

CDbfWatch::CDbfWatch(std::vector<std::string> keys, DbfFilter filter, std::string_view orderBy)
    : m_keys(std::move(keys)), m_filter(std::move(filter)) {
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (EqualsNoCase1251(m_keys[i], orderBy)) m_orderKey = int(i);
}

// The whole reading proves the file unchanged only when its last change lies a whole granularity
// of the file's times before it: a change after the reading then has other times. That is so when
// the file's times say it, or when this state had been seen for that long before the reading
// (m_state is the state seen since m_seenSince: any other would have made another reading).
bool CDbfWatch::Settled() const {
    const auto settle = Timeout("dbf.settle", std::chrono::milliseconds(2000));
    const auto changed = std::max(TimeOf(m_state.stamp.changedSec, m_state.stamp.changedNsec),
                                  TimeOf(m_state.statusSec, m_state.statusNsec));
    return changed + settle <= m_readAt || m_seenSince + settle <= m_wholeAt;
}

bool CDbfWatch::Refresh(const CDbfFolder& folder, std::string_view table, DbfError& error) {
    // Taken before the file is looked at: what changes after this has later times.
    const auto now = std::chrono::system_clock::now();
    const auto steadyNow = std::chrono::steady_clock::now();
    CDbfTable t;
    DbfFileState state;
    if (!folder.OpenTable(table, false, t, error)) {
        m_known = false;
        return false;
    }
    if (!t.State(state)) {
        error = {"HY000", "Не удалось прочитать файл"};
        m_known = false;
        return false;
    }
    if (!m_seen || !(state == m_seenState)) {
        m_seen = true;
        m_seenState = state;
        // Taken after the look: the change it found lies before this.
        m_seenSince = std::chrono::steady_clock::now();
    }
    const Layout layout{t.HeaderLength(), t.RecordLength(), t.Fields()};
    const bool sameFile = m_known && layout == m_layout && state.stamp.device == m_state.stamp.device &&
                          state.stamp.inode == m_state.stamp.inode;
    if (sameFile && m_whole && state == m_state && Settled() &&
        steadyNow - m_wholeAt < Timeout("dbf.rescan", std::chrono::milliseconds(60000))) {
        m_lastReading = Reading::Nothing;
        return true;
    }
    uint32_t count = 0;
    if (!t.RecordCount(count, error)) {
        m_known = false;
        return false;
    }
    if (sameFile && count > m_count) {
        const size_t before = m_rows.size();
        if (!Read(t, m_count, count, error)) {
            m_known = false;
            return false;
        }
        if (m_rows.size() > before) {
            m_whole = false;
            m_state = state;
            m_count = count;
            m_readAt = now;
            m_lastReading = Reading::Appended;
            return true;
        }
    }
    m_rows.clear();
    m_keyFields.clear();
    auto keyLayout = std::make_shared<std::vector<DbfField>>();
    for (const std::string& key : m_keys) {
        const int field = t.FindField(key);
        m_keyFields.push_back(field);
        // Named as the filter asks for them.
        DbfField f = field >= 0 ? t.Fields()[size_t(field)] : DbfField{};
        f.name = key;
        keyLayout->push_back(f);
    }
    m_keyLayout = std::move(keyLayout);
    if (!Read(t, 0, count, error)) {
        m_known = false;
        return false;
    }
    m_known = m_whole = true;
    m_state = state;
    m_layout = layout;
    m_count = count;
    m_readAt = now;
    m_wholeAt = steadyNow;
    m_lastReading = Reading::Whole;
    return true;
}

// Records [first, end) a block at a time, as a scan reads them: a record another program holds
// is waited for alone.
bool CDbfWatch::Read(CDbfTable& table, uint32_t first, uint32_t end, DbfError& error) {
    const size_t length = table.RecordLength();
    const uint32_t perBlock = uint32_t(std::max<size_t>(1, kBlockBytes / length));
    std::string block;
    std::vector<DbfValue> keys, all;
    for (uint32_t at = first; at < end;) {
        const uint32_t n = std::min(end - at, perBlock);
        if (table.ReadBlock(at, n, block, error)) {
            for (uint32_t i = 0; i < n; ++i) {
                const std::string_view record(block.data() + size_t(i) * length, length);
                if (record[0] == '*') continue;
                table.DecodeFields(record, m_keyFields, keys);
                Take(at + i, keys);
            }
            at += n;
            continue;
        }
        if (!error.state.empty()) return false;
        bool deleted = false;
        if (!table.Read(at, all, deleted, error)) return false;
        if (!deleted) {
            keys.clear();
            for (int field : m_keyFields) keys.push_back(field >= 0 ? all[size_t(field)] : DbfValue{});
            Take(at, keys);
        }
        ++at;
    }
    if (m_orderKey >= 0)
        std::stable_sort(m_rows.begin(), m_rows.end(), [key = size_t(m_orderKey)](const CDbfRow& a, const CDbfRow& b) {
            return DbfValueLess(a.At(key), b.At(key));
        });
    return true;
}

void CDbfWatch::Take(uint32_t record, std::vector<DbfValue>& keys) {
    CDbfRow row(m_keyLayout, std::move(keys), {}, record);
    if (!m_filter || m_filter(row)) m_rows.push_back(std::move(row));
    keys = {};
}
