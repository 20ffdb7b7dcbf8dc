#!/usr/bin/env bash
# Builds Ravlen and runs every test through CTest; exits non-zero on any failure.
#   scripts/test.sh [ctest options]             the plain build in build/
#   scripts/test.sh --sanitize [ctest options]  AddressSanitizer + UndefinedBehaviorSanitizer,
#                                               built in build-sanitize/
#   scripts/test.sh --sanitize-manager [ctest options]
#                                               the same, the manager's suites only (CI runs it)
#   scripts/test.sh --tsan [ctest options]      ThreadSanitizer on the threaded suites only,
#                                               built in build-tsan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

builddir=build
# -O2 as shipped, with line tables only: full debug info in some hundred statically linked test
# programs fills several gigabytes of disk, and a failure's backtrace needs only file and line.
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
targets=()
ctest_select=()
if [ "${1:-}" = "--tsan" ]; then
  shift
  builddir=build-tsan
  # The suites whose code runs threads of its own (ports, readers, pools, watchdog, rows read
  # ahead, position map, locks); the rest are single-threaded and gain nothing here.
  suites=(common device control devkit transport exchange service sql server_sql cascl5000 lota
          vm8117 massak get_info register_marks scale_marks manager_data terminal_hold register_finish
          ceql novitus tarvis)
  for s in "${suites[@]}"; do targets+=("${s}_tests"); done
  # A suite run case by case (ravlen_test PER_CASE) has a CTest test per case: <suite>_tests.<case>.
  ctest_select=(-R "^($(IFS='|'; echo "${suites[*]}"))_tests(\$|\\.)")
  san="-fsanitize=thread -fno-omit-frame-pointer"
  # -O1 with line tables, as for --sanitize: the reports keep file and line at a bearable build time.
  cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san"
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
              "-DCMAKE_EXE_LINKER_FLAGS=$san" "-DCMAKE_SHARED_LINKER_FLAGS=$san"
              -DRAVLEN_BUILD_BENCH=OFF -DRAVLEN_BUILD_MANAGER_GUI=OFF -DRAVLEN_TEST_TIMEOUT_SCALE=3)
  # Reports go to files, one per process: the real ravlen that a suite starts inherits these
  # options, and its standard error is often read by the test, not shown. Any report fails the run
  # below. Findings in third-party code are suppressed narrowly, each with its reason, in tsan.supp.
  tsan_reports=$top/$builddir/tsan-reports
  rm -rf "$tsan_reports"; mkdir -p "$tsan_reports"
  export TSAN_OPTIONS="log_path=$tsan_reports/report:second_deadlock_stack=1:suppressions=$top/scripts/sanitize/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
elif [ "${1:-}" = "--sanitize" ] || [ "${1:-}" = "--sanitize-manager" ]; then
  if [ "$1" = "--sanitize-manager" ]; then
    # The manager's suites (and the ravlen and ravlmanager they start), instrumented as below: the
    # objects and windows a GUI lets go of from inside its own events are where plain runs see
    # nothing. A suite left off this list is not built, and fails as not found.
    for s in admin app data devlists equipment frame labels look pages reports road service shell x11; do
      targets+=("manager_${s}_tests")
    done
    ctest_select=(-R "^manager_")
  fi
  shift
  builddir=build-sanitize
  # Every UBSan check is fatal in the code itself, whatever environment a program is started
  # with: its report goes to a standard error that the test that started it may read itself, so
  # a report that let the program go on could pass unseen. (UBSan beside ASan ignores log_path.)
  # The test support fails a test whose started program printed a report (tests/support).
  san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # g++ 12 with ASan reports uninitialised members inside libstdc++'s <regex> that are not.
  san="$san -Wno-maybe-uninitialized"
  # -O1 with line tables only: instrumented code at -O2 -g compiles about three times slower,
  # which puts the whole build past a two-core machine's time; the reports keep file and line.
  cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san"
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
              "-DCMAKE_EXE_LINKER_FLAGS=$san" "-DCMAKE_SHARED_LINKER_FLAGS=$san"
              -DRAVLEN_BUILD_BENCH=OFF -DRAVLEN_TEST_TIMEOUT_SCALE=3)
  # Findings in third-party code are suppressed narrowly, each with its reason, in asan.supp and
  # lsan.supp.
  # The server's own crash handler (and its test) must be able to take SIGSEGV over.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:allow_user_segv_handler=1:suppressions=$top/scripts/sanitize/asan.supp${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$top/scripts/sanitize/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  # A report ends the program with SIGABRT, which no test takes for an exit of its own.
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

cmake -S . -B "$builddir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$builddir" -j "$(nproc)" ${targets[@]:+--target "${targets[@]}"}

# Services the database suites need (started here, stopped on exit).
for hook in scripts/test.d/*.sh; do
  [ -e "$hook" ] || continue
  # shellcheck source=/dev/null
  source "$hook"
done

export RAVLEN_TEST=1
# Device suites talk to simulators over ptys and loopback with shortened time-outs; on a loaded
# machine one of them can miss a deadline. A suite that fails is run once more, and its first
# failure stays in the output above.
status=0
ctest --test-dir "$builddir" --output-on-failure -j "$(nproc)" --repeat until-pass:2 ${ctest_select[@]:+"${ctest_select[@]}"} "$@" || status=$?
if [ -n "${tsan_reports:-}" ] && [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/*
  echo "test.sh: ThreadSanitizer reports above (files in $tsan_reports)" >&2
  status=1
fi
exit "$status"
