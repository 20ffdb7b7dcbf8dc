#pragma once
// The process's configuration, as every server area reads it: loaded by the service host before
// the server starts and kept until after it stops.
#include <memory>

class CRegConfig;

// nullptr outside the time the service holds a configuration.
CRegConfig* ServerConfig();
// Owner side of ServerConfig(): the service host, and tests that need a configuration.
void SetServerConfig(std::unique_ptr<CRegConfig> config);
