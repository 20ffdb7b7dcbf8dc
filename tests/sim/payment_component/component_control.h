#pragma once
// The test's hold on the stand-in payment component: loads it (so its state outlives the
// server's loads and unloads) and drives its controls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dynamic_library.h"

namespace sim {

class PayComponentControl {
public:
    // dir: the folder with TestPayComponent.so.
    explicit PayComponentControl(const std::string& dir) {
        m_library.Open(dir + "/TestPayComponent.so");
        if (auto reset = Get<void (*)()>("TestComponent_Reset")) reset();
    }
    bool Loaded() const { return m_library.IsOpen(); }

    // Null texts: the component returns none.
    void PlayPass(int32_t result, const char* error, int32_t copies, const char* slip, const char* code) {
        Get<void (*)(int32_t, const char*, int32_t, const char*, const char*)>("TestComponent_PlayPass")(
            result, error, copies, slip, code);
    }
    void PlayPerform(const char* answer, int32_t value) {
        Get<void (*)(const char*, int32_t)>("TestComponent_PlayPerform")(answer, value);
    }
    int Calls() { return Get<int (*)()>("TestComponent_Calls")(); }
    // One operation at a time: calls that came while another was under way.
    int Overlaps() { return Get<int (*)()>("TestComponent_Overlaps")(); }
    // The calls wait until Release (at most 20 s each).
    void Hold() { Get<void (*)()>("TestComponent_Hold")(); }
    // A call waits while the calls are held.
    bool WaitHeld(int ms = 10000) { return Get<int (*)(int)>("TestComponent_WaitHeld")(ms) != 0; }
    void Release() { Get<void (*)()>("TestComponent_Release")(); }
    int Outstanding() { return Get<int (*)()>("TestComponent_Outstanding")(); }
    std::string LastCall() {
        char buffer[2048] = {};
        Get<void (*)(char*, size_t)>("TestComponent_LastCall")(buffer, sizeof buffer);
        return buffer;
    }

private:
    template <typename F>
    F Get(const char* name) {
        return reinterpret_cast<F>(m_library.Symbol(name));
    }
    CDynamicLibrary m_library;
};

}  // namespace sim
