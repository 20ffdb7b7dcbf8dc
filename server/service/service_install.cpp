// The two command-line switches: /install registers the service with the service manager (a
// systemd unit) and writes the default configuration, keeping one that is there already;
// /uninstall removes both.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/reg_config.h"
#include "common/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "server/service/service.h"

namespace {

const char* const kUnitName = "ravlen.service";
// Exit codes no restart mends: a connection refused for good (no driver, settings the connection
// cannot carry) or a database the administrator must make or name (7, 11, 102: ravlmanager
// /update); another server on the settings, a control port or lock file someone else has; a stop
// that ran past its deadline (it was asked for); a setting the server cannot use.
const char* const kNoRestart = "1 7 11 102 103 104 105 106 200";
// The embedded database's ODBC driver, the default of a fresh install on this platform.
const char* const kDefaultDriver = "SQLite3";

// Results go to the terminal in place of message boxes: successes to standard output,
// failures to standard error with exit code 1.
int Report(const char* text8) {
    std::printf("%s\n", Cp1251ToUtf8(text8).c_str());
    return 0;
}

int Fail(const char* text8) {
    std::fprintf(stderr, "%s\n", Cp1251ToUtf8(text8).c_str());
    return 1;
}

// The service manager's step refused for want of the right to write its folder: which folder, so
// that whoever runs it knows what to run it as.
int FailOnFolder(const char* text8, const std::string& dir) {
    std::fprintf(stderr, "%s%s.\n", Cp1251ToUtf8(std::string(text8) + ": нет права записи в папку ").c_str(),
                 dir.c_str());
    return 1;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Whether `text` is well-formed UTF-8: systemd ignores a unit line that is not.
bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        unsigned min = 0, code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) more = 1, min = 0x80, code = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) more = 2, min = 0x800, code = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) more = 3, min = 0x10000, code = lead & 0x07;
        else return false;
        if (text.size() - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// Why a path cannot stand in the unit as systemd reads it (8-bit text), empty when it can. systemd
// takes no program whose path holds a backslash or a quote, whatever the quoting.
std::string UnitPathProblem(const std::string& path, bool program) {
    if (!IsUtf8(path)) return "путь не в UTF-8";
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "в пути есть управляющий символ";
    if (program && path.find_first_of("\\\"'") != std::string::npos)
        return "systemd не запускает программу, в пути которой есть \\, \" или '";
    return {};
}

// One word of a unit line as systemd reads it back: quoted, with C-style escapes for the quote
// and the backslash, and "%" doubled, since specifiers are expanded in ExecStart= and
// Environment= alike. A "$" stays: a program's path and Environment= expand no variables.
std::string QuoteForUnit(const std::string& path) {
    std::string doubled;
    for (char c : path) {
        if (c == '%') doubled += '%';
        doubled += c;
    }
    return BackslashQuoted(doubled, '"');
}

// Demand start, as designed: /install never enables the unit; its [Install] section lets an
// administrator do so with systemctl enable. Type=notify: the service says when it serves, and
// while its start waits for the database it moves systemd's start limit on before each try
// (service_status.h), so the unit keeps the default limit. The database is mostly on another
// computer: the start is ordered after the network is up (a database on this one is ordered by the
// administrator, README). A stop lets every register finish the exchange it is in (a card payment
// waits for its terminal) until the stop's deadline (service.stop, 240 s): systemd's 90 s would kill
// it in the middle of one, and 330 s leaves the rest of the stop time to close the links.
//
// An end that another start may mend is started again (a crash, a database still unreachable or
// unusable when the wait ran out, a resource the system lacked); one that needs the administrator
// is not (kNoRestart), since every start would end the same way.
std::string UnitText(const std::string& exe, const char* root) {
    std::string text =
        "[Unit]\n"
        "Description=Ravlen\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "TimeoutStopSec=330\n"
        "Restart=on-failure\n"
        "RestartSec=30\n"
        "RestartPreventExitStatus=" + std::string(kNoRestart) + "\n"
        "ExecStart=" + QuoteForUnit(exe) + "\n";
    // A relocated installation (RAVLEN_ROOT) keeps its configuration when run by the manager.
    if (root && *root) text += "Environment=" + QuoteForUnit(std::string("RAVLEN_ROOT=") + root) + "\n";
    return text +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// A path the unit cannot carry, named with the setting it would go into; nothing is written.
int FailOnPath(const char* what8, const std::string& path, const std::string& why8) {
    std::fprintf(stderr, "%s\"%s\"%s\n", Cp1251ToUtf8(std::string("Сервис не зарегистрирован.\n") + what8).c_str(),
                 path.c_str(), Cp1251ToUtf8(" нельзя записать в файл сервиса: " + why8 + ".").c_str());
    return 1;
}

// Settings already stored stay on a repeated install: the database login, the control port and
// the driver are what the manager and the shop's scripts were set up with, and resetting them
// would part the server from both. Only values that are missing get their defaults. The report
// says which, so that nobody takes a repeated install for a fresh one.
int WriteSettings() {
    CRegConfig config;
    const std::vector<std::string> present = RegKeyExists(RegHive::LocalMachine, CRegConfig::kKey)
                                                 ? RegValueNames(RegHive::LocalMachine, CRegConfig::kKey)
                                                 : std::vector<std::string>();
    bool kept = false;
    std::string written;
    for (int i = 0; i < CRegConfig::kValueCount; ++i) {
        const auto v = CRegConfig::Value(i);
        const CRegConfig::Row& row = config.RowOf(v);
        if (!row.stored && v != CRegConfig::SQLDriver) continue;
        if (std::any_of(present.begin(), present.end(), [&](const std::string& n) { return EqualsNoCase1251(n, row.name); })) {
            kept = true;
            continue;
        }
        const std::string value = v == CRegConfig::SQLDriver ? std::string(kDefaultDriver) : row.defaultText;
        if (RegSetString(RegHive::LocalMachine, row.key, row.name, value) != RegStatus::Ok) {
            // A file broken by hand is named with its line and the way out, as the start names it;
            // it is left as it is.
            const std::string problem = CRegConfig::FileProblem();
            return Fail(("Ошибка создания конфигурации в реестре" + (problem.empty() ? "" : ": " + problem)).c_str());
        }
        written += (written.empty() ? "" : ", ") + row.name;
    }
    if (!kept) return Report("Сервер установлен успешно.");
    // The file's name as the system has it (UTF-8), the texts converted around it.
    std::string text = Cp1251ToUtf8("Сервер установлен успешно. Настройки сервера оставлены прежними (файл ") +
                       RegHiveFile(RegHive::LocalMachine) + ")";
    if (!written.empty()) text += Cp1251ToUtf8("; недостававшие значения записаны по умолчанию: " + written);
    std::printf("%s.\n", text.c_str());
    return 0;
}

int Install() {
    const std::string exe = ExecutablePath();
    const std::string dir = SystemdUnitDir();
    // Without a systemd folder there is no service manager to register with: configuration only.
    if (!dir.empty() && IsDir(dir)) {
        if (::access(dir.c_str(), W_OK) != 0)
            return FailOnFolder("Сервис не зарегистрирован.\nОшибка доступа к ServiceManager", dir);
        const char* root = std::getenv("RAVLEN_ROOT");
        if (std::string why = UnitPathProblem(exe, true); !exe.empty() && !why.empty())
            return FailOnPath("Путь программы (ExecStart) ", exe, why);
        if (std::string why = root ? UnitPathProblem(root, false) : std::string(); !why.empty())
            return FailOnPath("Папка RAVLEN_ROOT (Environment) ", root, why);
        // An existing unit is rewritten: a repeated install succeeds.
        if (exe.empty() || !WriteFileAtomically(dir + "/" + kUnitName, UnitText(exe, root), 0644))
            return Fail("Сервис не зарегистрирован.\nОшибка создания сервиса.");
    }
    // The folders of the settings, the data and the log, for the owner and group only.
    MakeDirs(RavlenEtcDir());
    MakeDirs(RavlenLibDir());
    MakeDirs(RavlenLogDir());
    return WriteSettings();
}

// The service is gone, the settings stay while keys of their own are in them. Trace switches
// left behind read as the failure they were always reported as; a port map kept is what the
// administrator set up for the next installation and no error. Either way the user learns which
// keys kept the settings and where.
int KeptSettings(bool unitRemoved) {
    std::string keys;
    bool traces = false;
    for (const std::string& name : RegSubkeys(RegHive::LocalMachine, CRegConfig::kKey)) {
        keys += (keys.empty() ? "" : ", ") + std::string(CRegConfig::kKey) + "\\" + name;
        traces = traces || EqualsNoCase1251(name, "Tracer");
    }
    // The file's name as the system has it (UTF-8), the texts converted around it.
    const std::string kept = Cp1251ToUtf8(std::string(unitRemoved ? "Сервис удален. " : "") +
                                          "Настройки сервера оставлены в файле ") +
                             RegHiveFile(RegHive::LocalMachine) + Cp1251ToUtf8(": в них есть раздел " + keys + ".");
    if (!traces) {
        std::printf("%s\n", kept.c_str());
        return 0;
    }
    Fail("Ошибка удаления конфигурации из реестра");
    std::fprintf(stderr, "%s\n", kept.c_str());
    return 1;
}

// Run again after an uninstall that left something (the settings kept by their keys, or a unit
// removed by hand), it finishes what is left; with nothing left it says so. Either way it ends
// with 0: the server is no longer installed.
int Uninstall() {
    const std::string dir = SystemdUnitDir();
    const std::string unit = dir + "/" + kUnitName;
    const bool unitRemoved = !dir.empty() && IsDir(dir) && ::access(unit.c_str(), F_OK) == 0;
    if (unitRemoved) {
        if (::access(dir.c_str(), W_OK) != 0)
            return FailOnFolder("Сервис не удален.\nОшибка доступа к ServiceManager", dir);
        // A running service is not stopped first, as designed.
        if (::unlink(unit.c_str()) != 0) return Fail("Ошибка удаления сервиса.");
    }
    // Deletion fails while the key has subkeys (trace switches, port map): the configuration stays.
    RegStatus st = RegDeleteKey(RegHive::LocalMachine, CRegConfig::kKey);
    if (st == RegStatus::HasSubkeys) return KeptSettings(unitRemoved);
    if (st == RegStatus::KeyMissing && !unitRemoved) return Report("Сервер уже удален: нет ни сервиса, ни его настроек.");
    if (st != RegStatus::Ok && st != RegStatus::KeyMissing) return Fail("Ошибка удаления конфигурации из реестра");
    RegDeleteKey(RegHive::LocalMachine, "SOFTWARE\\Kormin");  // goes only when empty
    return Report("Сервер удален успешно.");
}

}  // namespace

std::string SystemdUnitDir() {
    if (const char* dir = std::getenv("RAVLEN_SYSTEMD_DIR"); dir && *dir) return dir;
    // A relocated installation (tests, a second copy) never touches the machine's own unit.
    if (const char* root = std::getenv("RAVLEN_ROOT"); root && *root) return {};
    return "/etc/systemd/system";
}

int ProcessCommandLine(const std::string& line) {
    if (line.find("/install") != std::string::npos) return Install();
    if (line.find("/uninstall") != std::string::npos) return Uninstall();
    return 0;
}
