#include "tests/support/locale_support.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

bool Set(const std::string& name) { return std::setlocale(LC_ALL, name.c_str()) != nullptr; }

// "ru_RU.UTF-8" made by localedef into folder/ru_RU.UTF-8, unless an earlier run made it. Written
// beside and renamed into place, so that suites running at once never read half a locale.
std::string Make(const std::string& name, const std::string& folder) {
    namespace fs = std::filesystem;
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return "no charmap in the locale name " + name;
    const fs::path target = fs::path(folder) / name;
    if (fs::exists(target / "LC_NUMERIC")) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path part = fs::path(folder) / (name + ".part" + std::to_string(::getpid()));
    fs::remove_all(part, ec);
    // Exit status 1 is warnings only: the locale is still written.
    const ProcessResult r =
        RunProcess({"/usr/bin/localedef", "-i", name.substr(0, dot), "-f", name.substr(dot + 1), part.string()});
    if (!fs::exists(part / "LC_NUMERIC"))
        return "localedef could not make " + name + " (install the package locales: scripts/setup.sh): " + r.err;
    fs::rename(part, target, ec);   // another suite may have put it there first: that one serves
    fs::remove_all(part, ec);
    return fs::exists(target / "LC_NUMERIC") ? std::string() : "no " + target.string();
}

}  // namespace

ScopedLocale::ScopedLocale(const std::string& name) : m_saved(std::setlocale(LC_ALL, nullptr)) {
    if (Set(name)) return;
    const std::string folder = BinPath("../test-locales");
    m_problem = Make(name, folder);
    if (!m_problem.empty()) return;
    // LOCPATH only while the locale is loaded: the C.UTF-8 of the system stays where it is.
    const char* before = std::getenv("LOCPATH");
    const std::string saved = before ? before : "";
    ::setenv("LOCPATH", folder.c_str(), 1);
    if (!Set(name)) m_problem = "setlocale refuses " + name + " made in " + folder;
    if (before)
        ::setenv("LOCPATH", saved.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
}

ScopedLocale::~ScopedLocale() { Set(m_saved); }
