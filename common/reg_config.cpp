#include "common/reg_config.h"

#include <cstdlib>
#include <mutex>

#include "platform/paths.h"

namespace {
constexpr char kDirSeparator = '/';
}

CRegConfig::CRegConfig()
    : m_rows{{
          {RegHive::LocalMachine, kKey, "ServerId", "1", 4, true},
          {RegHive::LocalMachine, kKey, "TCPPort", "6666", 6, true},
          {RegHive::LocalMachine, kKey, "SQLServerName", "", 41, true},
          {RegHive::LocalMachine, kKey, "SQLServerUser", "sa", 21, true},
          {RegHive::LocalMachine, kKey, "SQLServerPassword", "", 21, true},
          {RegHive::LocalMachine, kKey, "SQLDatabaseName", "Ravlen", 21, true},
          {RegHive::LocalMachine, kKey, "LogFile", RavlenLogDir() + "/Ravlen.log", 260, true},
          {RegHive::LocalMachine, kKey, "DBFCodePage", "1251", 5, true},
          {RegHive::LocalMachine, kKey, "DBFCommands", "0", 2, true},
          {RegHive::LocalMachine, kKey, "CommandFilePath", "", 260, true},
          {RegHive::LocalMachine, kKey, "SQLDriver", "", 256, false},
      }} {}

bool CRegConfig::Load() {
    std::unique_lock lock(m_mutex);
    for (int i = 0; i < kValueCount; ++i) {
        const Row& row = m_rows[i];
        std::string text;
        RegStatus st = RegGetString(row.root, row.key, row.name, text, row.width);
        if (st == RegStatus::KeyMissing || st == RegStatus::IoError) return false;
        if (st != RegStatus::Ok) {
            if (row.stored) return false;
            text.clear();
        }
        m_values[i] = std::move(text);
    }
    NormaliseLocked();
    return true;
}

void CRegConfig::NormaliseLocked() {
    m_serverNumber = uint8_t(std::atoi(m_values[ServerId].c_str()) & 0xFF);
    std::string& path = m_values[CommandFilePath];
    if (path.empty()) {
        m_values[DBFCommands].assign(1, '0');
        return;
    }
    // Without room for the separator the path stays as it is rather than being lost.
    if (path.back() != kDirSeparator && path.size() + 1 < m_rows[CommandFilePath].width)
        path.append(1, kDirSeparator);
}

bool CRegConfig::Save() {
    std::unique_lock lock(m_mutex);
    return SaveLocked();
}

bool CRegConfig::SaveLocked() {
    NormaliseLocked();
    // As designed, Save only opens the key: a configuration that was never installed is not created.
    if (!RegKeyExists(RegHive::LocalMachine, kKey)) return false;
    for (int i = 0; i < kValueCount; ++i) {
        const Row& row = m_rows[i];
        if (row.stored && RegSetString(row.root, row.key, row.name, m_values[i]) != RegStatus::Ok) return false;
    }
    return true;
}

bool CRegConfig::WriteDefaults() const {
    for (const Row& row : m_rows)
        if (row.stored && RegSetString(row.root, row.key, row.name, row.defaultText) != RegStatus::Ok) return false;
    return true;
}

std::string CRegConfig::FormatText() const {
    std::shared_lock lock(m_mutex);
    std::string out;
    for (int i = 0; i < kValueCount; ++i) {
        if (!m_rows[i].stored) continue;
        if (i != 0) out += '\t';
        out += m_values[i];
    }
    return out;
}

void CRegConfig::ParseText(std::string_view text) {
    std::unique_lock lock(m_mutex);
    ParseLocked(text);
}

void CRegConfig::ParseLocked(std::string_view text) {
    size_t pos = 0;
    for (int i = 0; i < kValueCount && pos <= text.size(); ++i) {
        if (!m_rows[i].stored) continue;
        size_t end = text.find('\t', pos);
        if (end == std::string_view::npos) end = text.size();
        SetLocked(Value(i), text.substr(pos, end - pos));
        pos = end + 1;
    }
}

bool CRegConfig::ApplyText(std::string_view text) {
    std::unique_lock lock(m_mutex);
    ParseLocked(text);
    return SaveLocked();
}

std::string CRegConfig::Get(Value v) const {
    std::shared_lock lock(m_mutex);
    return m_values[v];
}

void CRegConfig::Set(Value v, std::string_view text) {
    std::unique_lock lock(m_mutex);
    SetLocked(v, text);
}

void CRegConfig::SetLocked(Value v, std::string_view text) {
    m_values[v] = std::string(text.substr(0, std::min(text.size(), m_rows[v].width - 1)));
}

uint8_t CRegConfig::ServerNumber() const {
    std::shared_lock lock(m_mutex);
    return m_serverNumber;
}

bool CRegConfig::GetXbaseEngineKey(std::string& key) {
    key.clear();
    return false;
}
