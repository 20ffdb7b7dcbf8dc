#pragma once
// The catch at every thread entry of the server: what a thread's work throws is logged as one
// line with the module's log prefix and ends that work only, never the process.
#include <exception>
#include <utility>

// Logs "<prefix> Исключение в потоке: <what>".
void LogThreadException(const char* prefix, const char* what) noexcept;

// Runs work; false when it threw (logged).
template <typename Work>
bool RunGuarded(const char* prefix, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (const std::exception& e) {
        LogThreadException(prefix, e.what());
    } catch (...) {
        LogThreadException(prefix, "неизвестное исключение");
    }
    return false;
}
