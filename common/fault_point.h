#pragma once
// Points where a test makes the running program fail on purpose, the way a crash or an operator
// would at the worst moment. RAVLEN_FAULT="name=action" (read once per process) arms one point:
//   kill        the process ends at once (SIGKILL), as on a crash or a power cut;
//   stop        the process gets its stop signal (SIGTERM) and goes on, as a service stop;
//   wait:PATH   the point waits until the file PATH exists, then goes on.
// Without it (any production server) a point costs one comparison.
#include <string_view>

void FaultPoint(std::string_view name);
