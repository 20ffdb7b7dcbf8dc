#include "common/reg_config.h"

#include <algorithm>
#include <mutex>
#include <sys/stat.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "platform/paths.h"

namespace {
constexpr char kDirSeparator = '/';
constexpr const char* kNames[CRegConfig::kValueCount] = {
    "ServerId", "TCPPort", "SQLServerName", "SQLServerUser", "SQLServerPassword", "SQLDatabaseName",
    "LogFile", "DBFCodePage", "DBFCommands", "CommandFilePath", "SQLDriver",
};
// Bytes of each value with its terminating zero, as designed.
constexpr size_t kWidths[CRegConfig::kValueCount] = {4, 6, 41, 21, 21, 21, 260, 5, 2, 260, 256};

std::string TooLongText(CRegConfig::Value v) {
    return Format("Значение %s длиннее %s", kNames[v], CharsAfterLonger(kWidths[v] - 1).c_str());
}

// Why the server's key cannot be read (8-bit): the file and the way out, so that a first start
// before the install, or a file broken by hand, says what to do.
std::string KeyProblem(const std::string& key) {
    const std::string file = Utf8ToCp1251(RegHiveFile(RegHive::LocalMachine));
    int line = 0;
    std::string error;
    if (RegHiveFileState(RegHive::LocalMachine, line, error) == RegFileState::Missing)
        return Format("файл %s не найден. Запустите ravlen /install", file.c_str());
    if (std::string problem = CRegConfig::FileProblem(); !problem.empty()) return problem;
    return Format("в файле %s нет раздела [%s]. Запустите ravlen /install", file.c_str(), key.c_str());
}
}  // namespace

std::string CRegConfig::FileProblem() {
    const std::string file = Utf8ToCp1251(RegHiveFile(RegHive::LocalMachine));
    int line = 0;
    std::string error;
    switch (RegHiveFileState(RegHive::LocalMachine, line, error)) {
    case RegFileState::BadLine:
        return Format("строка %d файла %s не читается. Исправьте ее (или удалите файл и запустите ravlen /install: "
                      "настройки станут настройками по умолчанию)",
                      line, file.c_str());
    case RegFileState::BadEscape:
        // Dropping the backslash would read "C:\data" as "C:data", a database of another name.
        return Format("строка %d файла %s не читается: \"%s\" в кавычках не допускается (знак \"\\\" пишется как "
                      "\"\\\\\"). Исправьте ее (или удалите файл и запустите ravlen /install: настройки станут "
                      "настройками по умолчанию)",
                      line, file.c_str(), Utf8ToCp1251(error).c_str());
    case RegFileState::Unreadable:
        return Format("файл %s не читается (%s)", file.c_str(), Utf8ToCp1251(error).c_str());
    case RegFileState::Missing:
    case RegFileState::Readable:
        break;
    }
    return {};
}

CRegConfig::CRegConfig()
    : m_rows{{
          {RegHive::LocalMachine, kKey, kNames[ServerId], "1", kWidths[ServerId], true},
          {RegHive::LocalMachine, kKey, kNames[TCPPort], "6666", kWidths[TCPPort], true},
          {RegHive::LocalMachine, kKey, kNames[SQLServerName], "", kWidths[SQLServerName], true},
          {RegHive::LocalMachine, kKey, kNames[SQLServerUser], "sa", kWidths[SQLServerUser], true},
          {RegHive::LocalMachine, kKey, kNames[SQLServerPassword], "", kWidths[SQLServerPassword], true},
          {RegHive::LocalMachine, kKey, kNames[SQLDatabaseName], "Ravlen", kWidths[SQLDatabaseName], true},
          {RegHive::LocalMachine, kKey, kNames[LogFile], RavlenLogDir() + "/Ravlen.log", kWidths[LogFile], true},
          {RegHive::LocalMachine, kKey, kNames[DBFCodePage], "1251", kWidths[DBFCodePage], true},
          {RegHive::LocalMachine, kKey, kNames[DBFCommands], "0", kWidths[DBFCommands], true},
          {RegHive::LocalMachine, kKey, kNames[CommandFilePath], "", kWidths[CommandFilePath], true},
          {RegHive::LocalMachine, kKey, kNames[SQLDriver], "", kWidths[SQLDriver], false},
      }} {}

bool CRegConfig::Load(std::string* why) {
    std::unique_lock lock(m_mutex);
    Values values;
    for (int i = 0; i < kValueCount; ++i) {
        const Row& row = m_rows[i];
        RegStatus st = RegGetString(row.root, row.key, row.name, values[i], row.width);
        if (st == RegStatus::Ok) continue;
        if (st == RegStatus::KeyMissing || st == RegStatus::IoError) {
            if (why)
                *why = Format("Нет доступа к конфигурации HKLM\\%s: %s", row.key.c_str(), KeyProblem(row.key).c_str());
            return false;
        }
        if (row.stored) {
            if (why)
                *why = st == RegStatus::TooLong     ? TooLongText(Value(i))
                       : st == RegStatus::WrongType ? Format("Значение %s не строка", row.name.c_str())
                                                    : Format("Нет значения %s", row.name.c_str());
            return false;
        }
        values[i].clear();
    }
    m_serverNumber = Normalise(values);
    m_values = std::move(values);
    return true;
}

uint8_t CRegConfig::Normalise(Values& values) const {
    // A ServerId that is no server number is never cut to its low byte (300 would run server 44's
    // rows): it gives 0, and the start and SET_V32CONFIG: refuse it before the number is used.
    const uint8_t serverNumber = uint8_t(std::max(0, ServerNumberOf(values[ServerId])));
    std::string& path = values[CommandFilePath];
    if (path.empty()) {
        values[DBFCommands].assign(1, '0');
        return serverNumber;
    }
    // Without room for the separator the path stays as it is rather than being lost.
    if (path.back() != kDirSeparator && path.size() + 1 < m_rows[CommandFilePath].width)
        path.append(1, kDirSeparator);
    return serverNumber;
}

bool CRegConfig::Save() {
    std::unique_lock lock(m_mutex);
    Values values = m_values;
    const uint8_t serverNumber = Normalise(values);
    // The running values are normalised whether or not the registry takes them, as designed.
    m_values = values;
    m_serverNumber = serverNumber;
    return Write(values);
}

bool CRegConfig::Write(const Values& values) const {
    // As designed, Save only opens the key: a configuration that was never installed is not created.
    if (!RegKeyExists(RegHive::LocalMachine, kKey)) return false;
    for (int i = 0; i < kValueCount; ++i) {
        const Row& row = m_rows[i];
        if (row.stored && RegSetString(row.root, row.key, row.name, values[i]) != RegStatus::Ok) return false;
    }
    return true;
}

std::string CRegConfig::StoreProblem() { return KeyProblem(kKey); }

bool CRegConfig::WriteDefaults() const {
    for (const Row& row : m_rows)
        if (row.stored && RegSetString(row.root, row.key, row.name, row.defaultText) != RegStatus::Ok) return false;
    return true;
}

std::string CRegConfig::FormatText() const {
    std::shared_lock lock(m_mutex);
    return Joined(m_values);
}

std::string CRegConfig::Joined(const Values& values) const {
    std::string out;
    for (int i = 0; i < kValueCount; ++i) {
        if (!m_rows[i].stored) continue;
        if (i != 0) out += '\t';
        out += values[i];
    }
    return out;
}

bool CRegConfig::Parse(Values& values, std::string_view text, bool check, std::string* why) const {
    size_t pos = 0;
    for (int i = 0; i < kValueCount && pos <= text.size(); ++i) {
        if (!m_rows[i].stored) continue;
        size_t end = text.find('\t', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        // Checked before the cut: a port of six digits must not become another port.
        if (std::string problem = check ? Problem(Value(i), piece) : std::string(); !problem.empty()) {
            if (why) *why = std::move(problem);
            return false;
        }
        values[i] = Cut(Value(i), piece);
        pos = end + 1;
    }
    return true;
}

void CRegConfig::ParseText(std::string_view text) {
    std::unique_lock lock(m_mutex);
    Parse(m_values, text, false, nullptr);
}

std::string CRegConfig::StoredForm(std::string_view text) const {
    Values values;
    {
        std::shared_lock lock(m_mutex);
        values = m_values;
    }
    Parse(values, text, false, nullptr);
    Normalise(values);
    return Joined(values);
}

CRegConfig::SqlLogin CRegConfig::LoginOf(const Values& values) {
    return {values[SQLServerName], values[SQLDatabaseName], values[SQLServerUser], values[SQLDriver]};
}

std::string CRegConfig::HiddenPasswordProblem(const SqlLogin& stored, const SqlLogin& wanted) {
    if (stored == wanted) return {};
    return Format("Значение %s \"%s\" хранит пароль только для прежних сервера, базы данных, пользователя и "
                  "драйвера: введите пароль",
                  kNames[SQLServerPassword], kHiddenPassword);
}

const char* CRegConfig::NameOf(Value v) { return kNames[v]; }

bool CRegConfig::ApplyText(std::string_view text, std::string* why, const ValuesCheck& check,
                           const DriverRule& takesNoPassword, const LastWord& lastWord) {
    // One apply at a time: the values judged are the values written, though the check runs
    // without the readers' lock (it may wait for a database).
    std::lock_guard apply(m_applyMutex);
    Values stored, values;
    {
        std::shared_lock lock(m_mutex);
        stored = values = m_values;
    }
    const auto refuse = [why](std::string problem) {
        if (why) *why = std::move(problem);
        return false;
    };
    if (!Parse(values, text, true, why)) return false;
    // The values before the password are all stored ones: a text of fewer tabs gives none.
    const bool given = size_t(std::count(text.begin(), text.end(), '\t')) >= size_t(SQLServerPassword);
    if (!given || values[SQLServerPassword] == kHiddenPassword) {
        // A text that leaves the password out sends none elsewhere when none is stored; nor does
        // a hidden one where none is stored for a driver that takes none (the embedded database).
        const bool none = stored[SQLServerPassword].empty() && (!given || (takesNoPassword && takesNoPassword(values)));
        std::string problem = none ? std::string() : HiddenPasswordProblem(LoginOf(stored), LoginOf(values));
        if (!problem.empty() && !given)
            problem = Format("Значение %s не задано, а хранимый пароль годится только для прежних сервера, базы "
                             "данных, пользователя и драйвера: введите пароль",
                             kNames[SQLServerPassword]);
        if (!problem.empty()) return refuse(std::move(problem));
        values[SQLServerPassword] = stored[SQLServerPassword];
    }
    if (std::string problem = CommandFolderProblem(values); !problem.empty()) return refuse(std::move(problem));
    if (std::string problem = check ? check(values, stored) : std::string(); !problem.empty())
        return refuse(std::move(problem));
    const uint8_t serverNumber = Normalise(values);
    std::lock_guard store(m_storeMutex);
    if (std::string problem = lastWord ? lastWord() : std::string(); !problem.empty()) return refuse(std::move(problem));
    std::unique_lock lock(m_mutex);
    if (!Write(values)) return false;
    m_values = std::move(values);
    m_serverNumber = serverNumber;
    return true;
}

int CRegConfig::ServerNumberOf(std::string_view text) {
    long long number = 0;
    return ReadWholeIn(text, 0, 255, number) ? int(number) : -1;
}

bool CRegConfig::ExchangeOn(const Snapshot& values) {
    return values[CommandFilePath].size() > 0 && CommandsFlagOn(values[DBFCommands]);
}

std::string CRegConfig::CommandFolderProblem(const Snapshot& values) {
    if (!ExchangeOn(values)) return {};
    const std::string& folder = values[CommandFilePath];
    struct stat st {};
    if (::stat(Cp1251ToUtf8(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Format("Значение %s: папка \"%s\" не найдена (при %s = %s ожидается папка обмена командными файлами)",
                  kNames[CommandFilePath], folder.c_str(), kNames[DBFCommands], values[DBFCommands].c_str());
}

int CRegConfig::PortNumber(std::string_view text) {
    long long port = 0;
    return ReadWholeIn(text, 1, 65535, port) ? int(port) : 0;
}

std::string CRegConfig::Problem(Value v, std::string_view text) {
    const char* name = kNames[v];
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return Format("Значение %s содержит управляющий символ", name);
    if (v == TCPPort && PortNumber(text) == 0)
        return Format("Значение %s: \"%s\" (ожидается номер порта от 1 до 65535)", name,
                      std::string(text.substr(0, 20)).c_str());
    // The server number is its low byte: "abc" or "256" would run the equipment rows of server 0.
    if (v == ServerId && ServerNumberOf(text) < 0)
        return Format("Значение %s: \"%s\" (ожидается номер сервера от 0 до 255)", name,
                      std::string(text.substr(0, 20)).c_str());
    if (v == DBFCodePage && text != "866" && text != "1251")
        return Format("Значение %s: \"%s\" (ожидается кодовая страница 866 или 1251)", name,
                      std::string(text.substr(0, 20)).c_str());
    // As the start refuses it in hklm.reg: a value cut to its width would be another value (a
    // password nobody set, a database nobody named).
    if (std::string problem = LengthProblem(v, text); !problem.empty()) return problem;
    if (v == LogFile) return LogFileProblem(std::string(text));
    return {};
}

std::string CRegConfig::FirstProblem(bool withLogFile) const {
    std::shared_lock lock(m_mutex);
    for (int i = 0; i < kValueCount; ++i) {
        if (i == LogFile && !withLogFile) continue;
        if (std::string problem = Problem(Value(i), m_values[i]); !problem.empty()) return problem;
    }
    return {};
}

CRegConfig::Snapshot CRegConfig::AllValues() const {
    std::shared_lock lock(m_mutex);
    return m_values;
}

CRegConfig::Snapshot CRegConfig::SettledValues() const {
    std::lock_guard store(m_storeMutex);
    return AllValues();
}

std::string CRegConfig::Get(Value v) const {
    std::shared_lock lock(m_mutex);
    return m_values[v];
}

std::string CRegConfig::LengthProblem(Value v, std::string_view text) {
    return text.size() + 1 > kWidths[v] ? TooLongText(v) : std::string();
}

bool CRegConfig::Set(Value v, std::string_view text, std::string* why) {
    // A value cut to its width would be another value (a database nobody named).
    if (std::string problem = LengthProblem(v, text); !problem.empty()) {
        if (why) *why = std::move(problem);
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_values[v] = std::string(text);
    return true;
}

std::string CRegConfig::Cut(Value v, std::string_view text) const {
    return std::string(text.substr(0, std::min(text.size(), m_rows[v].width - 1)));
}

uint8_t CRegConfig::ServerNumber() const {
    std::shared_lock lock(m_mutex);
    return m_serverNumber;
}

bool CRegConfig::GetXbaseEngineKey(std::string& key) {
    key.clear();
    return false;
}
