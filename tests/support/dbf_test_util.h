#pragma once
// Shared pieces of the DBF tests: file bytes, the log, and the outside program (Python with
// Debian's dbf libraries) that writes and checks the same files.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/text.h"
#include "tests/support/test_support.h"

inline unsigned char ByteAt(const std::string& data, size_t i) { return static_cast<unsigned char>(data.at(i)); }

inline uint32_t Le(const std::string& data, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | ByteAt(data, at + size_t(i));
    return v;
}

// The process's log in a temporary folder while it lives.
class LogCapture {
public:
    explicit LogCapture(const TempDir& dir) : m_path(dir / "Ravlen.log") { SetLogger(std::make_unique<CLogger>(m_path)); }
    ~LogCapture() { TakeLogger(); }
    // The log's text (UTF-8) holds this 8-bit text.
    bool Has(const std::string& text1251) const {
        return ReadFile(m_path).find(Cp1251ToUtf8(text1251)) != std::string::npos;
    }
    std::string Text() const { return ReadFile(m_path); }

private:
    std::string m_path;
};

inline std::vector<std::string> PeerCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", SourcePath("tests/support/dbf_peer.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the outside program; fails the test when it fails.
inline std::string Peer(const std::vector<std::string>& args) {
    ProcessResult r = RunProcess(PeerCommand(args));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

inline nlohmann::json PeerJson(const std::vector<std::string>& args) {
    std::string out = Peer(args);
    return nlohmann::json::parse(out.empty() ? "null" : out);
}
