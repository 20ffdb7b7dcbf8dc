#pragma once
// A print server of the test's own (cupsd on a free loopback port, its folders in a temporary
// one) with two raw queues: LabelQueue takes jobs, StoppedQueue is stopped, i.e. off line. Every
// job's document stays in the spool folder, so a test reads back the exact bytes. While it runs,
// queue names are looked up on it (CUPS_SERVER).
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

class PrivatePrintServer {
public:
    PrivatePrintServer() = default;
    ~PrivatePrintServer();
    PrivatePrintServer(const PrivatePrintServer&) = delete;
    PrivatePrintServer& operator=(const PrivatePrintServer&) = delete;

    static bool Available();
    // False (with Log()) when it does not come up.
    bool Start();
    void Stop();
    // The documents of the jobs so far, in job order.
    std::vector<std::string> Jobs() const;
    std::string Uri(const std::string& queue) const;
    std::string Log() const;

private:
    TempDir m_root;
    int m_port = 0;
    std::unique_ptr<BackgroundProcess> m_cupsd;
};
