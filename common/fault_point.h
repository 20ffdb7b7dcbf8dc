#pragma once
// Points where a test makes the running program fail on purpose, the way a crash or an operator
// would at the worst moment. RAVLEN_FAULT="name=action" (read once per process) arms one point,
// "name=action;name=action" several:
//   kill        the process ends at once (SIGKILL), as on a crash or a power cut;
//   stop        the process gets its stop signal (SIGTERM) and goes on, as a service stop;
//   wait:PATH   the point waits until the file PATH exists, then goes on;
//   hold:PATH   the point makes the file PATH and waits until it is gone: the test sees the
//               program there, does what must happen at that moment, and removes the file;
//   mark:PATH   the point adds one byte to the file PATH and goes on: the test counts passes;
//   fail        the point returns true: where its caller asks, the step there fails as on an
//               error of its own (a read that breaks off);
//   fail:PATH   the same while the file PATH exists: the test ends the failure by removing it.
// Without it (any production server) a point costs a look at one flag.
#include <string_view>

// True only at a point armed "fail" (or "fail:PATH" while PATH exists).
bool FaultPoint(std::string_view name);

// Arms points as RAVLEN_FAULT does ("name=action[;...]"; an empty text disarms them), for a test that
// runs the program's code in its own process, where the environment is read only once.
void ArmFaultPoint(std::string_view point);
