#pragma once
// The system's text for an error code (errno), as the transports report it; "" when the
// system has none.
#include <string>

std::string SystemErrorText(int error);
