// A vendor component as the terminals see it: "PassOperation" with its released texts, and
// "PerformCardOperation" with its answer text. It plays what the test set and records each call;
// the test keeps the library loaded, so its state lives across the server's loads and unloads.
// Like the terminal behind it, it carries out one operation at a time: a call while another is
// under way is counted as an overlap. The test may hold the calls until it releases them; a test
// whose server runs in a process of its own holds them through that process's environment.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_calls = 0;
int g_inside = 0;     // calls under way
int g_overlaps = 0;   // calls that came while another was under way
bool g_holding = false;
// A held call waits at most this long, so that a test that fails never leaves the server stuck.
constexpr std::chrono::seconds kLongestHold{20};
int g_outstanding = 0;   // texts handed out and not yet released
std::string g_lastCall;

struct PassPlay {
    int32_t result = 0;
    bool hasError = false;
    std::string error;
    int32_t copies = 1;
    bool hasSlip = true;
    std::string slip = "SLIP";
    bool hasCode = true;
    std::string code = "000123";
} g_pass;

struct PerformPlay {
    bool hasAnswer = true;
    std::string answer = "<OperationDataRs><ResultCode>0</ResultCode><OriginalCode>778899</OriginalCode>"
                         "<ChequeCount>2</ChequeCount><ChequeText>CHEQUE</ChequeText></OperationDataRs>";
    int32_t value = 0;
    std::string held;   // the answer handed out stays ours
} g_perform;

// One operation at a time: the call is counted, and waits while the test holds the calls.
class Operation {
public:
    explicit Operation(std::unique_lock<std::mutex>& lock) : m_lock(lock) {
        g_changed.notify_all();
        // A call beside another is counted and goes on at once: a caller at fault does not stall the test.
        if (++g_inside > 1)
            ++g_overlaps;
        else
            g_changed.wait_for(m_lock, kLongestHold, [] { return !g_holding; });
    }
    ~Operation() {
        --g_inside;
        g_changed.notify_all();
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    std::unique_lock<std::mutex>& m_lock;
};

// RAVLEN_TEST_COMPONENT_HOLD names a file: a call makes it when it comes and waits, without
// touching the component's state, while it is there (at most kLongestHold), as a terminal that
// does not answer.
void HoldByEnvironment() {
    const char* path = std::getenv("RAVLEN_TEST_COMPONENT_HOLD");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "w")) std::fclose(f);
    const auto end = std::chrono::steady_clock::now() + kLongestHold;
    while (std::chrono::steady_clock::now() < end && ::access(path, F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

char* Give(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    ++g_outstanding;
    return p;
}

}  // namespace

extern "C" {

void PassOperation(const char* terminalId, int32_t operation, uint32_t amountLow, uint32_t amountHigh,
                   const char* currency, const char* text, int32_t* resultCode, char** errorText, int32_t* copies,
                   char** slip, char** operationCode) {
    HoldByEnvironment();
    std::unique_lock lock(g_lock);
    Operation busy(lock);
    ++g_calls;
    char line[512];
    std::snprintf(line, sizeof line, "%s|%d|%u|%u|%s|%s", terminalId, int(operation), unsigned(amountLow),
                  unsigned(amountHigh), currency, text);
    g_lastCall = line;
    *resultCode = g_pass.result;
    *copies = g_pass.copies;
    *errorText = g_pass.hasError ? Give(g_pass.error) : nullptr;
    *slip = g_pass.hasSlip ? Give(g_pass.slip) : nullptr;
    *operationCode = g_pass.hasCode ? Give(g_pass.code) : nullptr;
}

void ReleaseText(char* text) {
    std::lock_guard lock(g_lock);
    if (!text) return;
    --g_outstanding;
    std::free(text);
}

int32_t PerformCardOperation(const char* request, char** answer) {
    HoldByEnvironment();
    std::unique_lock lock(g_lock);
    Operation busy(lock);
    ++g_calls;
    g_lastCall = request ? request : "";
    g_perform.held = g_perform.answer;
    *answer = g_perform.hasAnswer ? g_perform.held.data() : nullptr;
    return g_perform.value;
}

// The test's controls.
void TestComponent_Reset() {
    std::lock_guard lock(g_lock);
    g_calls = 0;
    g_overlaps = 0;
    g_holding = false;
    g_changed.notify_all();
    g_outstanding = 0;
    g_lastCall.clear();
    g_pass = PassPlay{};
    g_perform = PerformPlay{};
}

// Texts null: the component returns none.
void TestComponent_PlayPass(int32_t result, const char* error, int32_t copies, const char* slip, const char* code) {
    std::lock_guard lock(g_lock);
    g_pass.result = result;
    g_pass.hasError = error != nullptr;
    g_pass.error = error ? error : "";
    g_pass.copies = copies;
    g_pass.hasSlip = slip != nullptr;
    g_pass.slip = slip ? slip : "";
    g_pass.hasCode = code != nullptr;
    g_pass.code = code ? code : "";
}

void TestComponent_PlayPerform(const char* answer, int32_t value) {
    std::lock_guard lock(g_lock);
    g_perform.hasAnswer = answer != nullptr;
    g_perform.answer = answer ? answer : "";
    g_perform.value = value;
}

void TestComponent_Hold() {
    std::lock_guard lock(g_lock);
    g_holding = true;
}

// True when a call waits while the calls are held, within `ms` milliseconds.
int TestComponent_WaitHeld(int ms) {
    std::unique_lock lock(g_lock);
    return g_changed.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_holding && g_inside > 0; }) ? 1 : 0;
}

void TestComponent_Release() {
    std::lock_guard lock(g_lock);
    g_holding = false;
    g_changed.notify_all();
}

int TestComponent_Overlaps() {
    std::lock_guard lock(g_lock);
    return g_overlaps;
}

int TestComponent_Calls() {
    std::lock_guard lock(g_lock);
    return g_calls;
}

int TestComponent_Outstanding() {
    std::lock_guard lock(g_lock);
    return g_outstanding;
}

// Copies the last call's record into the buffer.
void TestComponent_LastCall(char* buffer, size_t size) {
    std::lock_guard lock(g_lock);
    std::snprintf(buffer, size, "%s", g_lastCall.c_str());
}
}
