#pragma once
// Code that runs inside other programs (the automation library) meets their locale: a program of a
// Russian desktop that calls setlocale(LC_ALL, "") writes and reads numbers with a decimal comma
// through printf, strtod and iostreams. A test puts its process in such a locale for a while.
#include <string>

// The process's locale, every category, is `name` ("C", "ru_RU.UTF-8") while the object lives; the
// previous one comes back after. A locale the system has not generated is made from the system's
// locale sources (localedef; Debian's package `locales`, in scripts/packages/build.txt) into a
// folder of the build tree, once, and read from there.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    // Why the locale could not be set (the test fails on it); empty when it is set.
    const std::string& Problem() const { return m_problem; }

private:
    std::string m_saved;
    std::string m_problem;
};
