# Shared build helpers.

set(RAVLEN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Inside the server, the protocol, devices and files text is 8-bit code page 1251, as designed:
# narrow literals of non-Qt code are compiled into it. Qt code opts out (NO_CP1251) and converts
# at its edge with the text kit.
set(RAVLEN_CP1251 -finput-charset=UTF-8 -fexec-charset=CP1251)

# The fuzz configuration (its own folder, clang): every library gets coverage and the sanitizers,
# so that the fuzzer is guided through the code under test and not only through its entry.
if(RAVLEN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RAVLEN_BUILD_FUZZ needs clang (CC=clang CXX=clang++, see scripts/fuzz.sh)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang has no 8-bit execution charset: the fuzzed parsers compare bytes and ASCII names, so
  # their literals may stay UTF-8 there. Never a configuration to ship.
  set(RAVLEN_CP1251 -finput-charset=UTF-8)
endif()

# Adds DIR when it has a CMakeLists.txt, otherwise every child folder of it, recursively,
# in name order: a new area or device family is a new folder and needs no edit of its parents.
function(ravlen_add_subdirs dir)
  set(base ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${base})
    return()
  endif()
  if(EXISTS ${base}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children RELATIVE ${base} ${base}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${base}/${child})
      ravlen_add_subdirs(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Warnings, and the 1251 literals unless the target is Qt code.
function(ravlen_compile_defaults target no_cp1251)
  target_compile_options(${target} PRIVATE ${RAVLEN_WARNINGS})
  if(NOT no_cp1251)
    target_compile_options(${target} PRIVATE ${RAVLEN_CP1251})
  endif()
endfunction()

# ravlen_library(name [NO_CP1251] [SHARED] SOURCES ... [LIBS ...]) : a library with warnings on.
function(ravlen_library name)
  cmake_parse_arguments(A "NO_CP1251;SHARED" "" "SOURCES;LIBS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
    if(RAVLEN_BUILD_FUZZ)
      # clang leaves the sanitizer and coverage runtime to the program that loads the library,
      # which a library's own --no-undefined would refuse; deferred so as to come after it.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL target_link_options ${name} PRIVATE -Wl,-z,undefs)")
    endif()
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  ravlen_compile_defaults(${name} "${A_NO_CP1251}")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

# ravlen_program(name [NO_CP1251] SOURCES ... [LIBS ...]) : an executable under build/bin.
function(ravlen_program name)
  cmake_parse_arguments(A "NO_CP1251" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  ravlen_compile_defaults(${name} "${A_NO_CP1251}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()

# Instrumented builds (the sanitizers) run several times slower than the shipped one: every test's
# time limit is multiplied by RAVLEN_TEST_TIMEOUT_SCALE, set by scripts/test.sh for them.
set(RAVLEN_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit")

# ravlen_time_limit(<var> <seconds>) : a test's time limit, scaled as above.
function(ravlen_time_limit var seconds)
  math(EXPR scaled "${seconds} * ${RAVLEN_TEST_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# ravlen_scale_waits() : every test of the current folder whose environment lacks it gets
# RAVLEN_TEST_TIMEOUT_SCALE, so that the waits inside it grow by the same factor as its time limit
# (ravlen_test gives it to its own; the Qt suites set their environment themselves). Done once the
# folder's CMakeLists.txt has been read, so it may be called anywhere in it.
function(ravlen_scale_waits)
  cmake_language(DEFER CALL ravlen_scale_waits_now)
endfunction()
function(ravlen_scale_waits_now)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} ENVIRONMENT env)
    if(NOT "${env}" MATCHES "RAVLEN_TEST_TIMEOUT_SCALE=")
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "RAVLEN_TEST_TIMEOUT_SCALE=${RAVLEN_TEST_TIMEOUT_SCALE}")
    endif()
  endforeach()
endfunction()

# ravlen_test(name [NO_CP1251] [PER_CASE] SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]) : one
# GoogleTest binary, registered with CTest. Tests see RAVLEN_BIN_DIR and RAVLEN_SOURCE_DIR, and a
# RAVLEN_ROOT of their own, so that no suite writes the machine's /etc/ravlen or meets another
# suite's settings. PER_CASE: each case is a CTest test of its own, <name>.<Suite>.<Case> (listed
# when CTest runs), with a root of its own, so that CTest runs the cases of a long suite at once;
# TIMEOUT is then each case's.
function(ravlen_test name)
  cmake_parse_arguments(A "NO_CP1251;PER_CASE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  ravlen_compile_defaults(${name} "${A_NO_CP1251}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  ravlen_time_limit(A_TIMEOUT ${A_TIMEOUT})
  # The same factor bounds the waits inside the test (tests/sim/harness/test_scale.h).
  set(dirs "RAVLEN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;RAVLEN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  string(APPEND dirs ";RAVLEN_TEST_TIMEOUT_SCALE=${RAVLEN_TEST_TIMEOUT_SCALE}")
  set(root "${CMAKE_CURRENT_BINARY_DIR}/${name}-root")
  if(A_PER_CASE)
    include(GoogleTest)
    set(properties TIMEOUT ${A_TIMEOUT})
    if(A_LABELS)
      list(APPEND properties LABELS "${A_LABELS}")
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_LIST ${name}_cases EXTRA_ARGS --gtest_color=no
      NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    # The environment is a list, which the discovery's PROPERTIES cannot carry: it is set once the
    # cases are known, a numbered root for each.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
    file(WRITE "${script}"
      "set(n 0)\n"
      "foreach(c IN LISTS ${name}_cases)\n"
      "  math(EXPR n \"\${n} + 1\")\n"
      "  set_tests_properties(\"\${c}\" PROPERTIES ENVIRONMENT \"${dirs};RAVLEN_ROOT=${root}/\${n}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${dirs};RAVLEN_ROOT=${root}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# ravlen_screen_tests(<prefix> <target> <function> ENVIRONMENT ... [PROPERTIES ...]) : the Qt test
# function of <target> on each screen the manager is tried on (the offscreen platform's own is
# 800x600), as CTest tests <prefix>_1024x768 and <prefix>_1600x1000, each with a settings folder
# of its own.
function(ravlen_screen_tests prefix target function)
  cmake_parse_arguments(A "" "" "ENVIRONMENT;PROPERTIES" ${ARGN})
  foreach(screen 1024x768 1600x1000)
    string(REPLACE "x" ";" size ${screen})
    list(GET size 0 width)
    list(GET size 1 height)
    set(config ${CMAKE_CURRENT_BINARY_DIR}/screen-${screen}.json)
    file(WRITE ${config} "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": ${width}, \"height\": ${height}, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n")
    add_test(NAME ${prefix}_${screen} COMMAND ${target} ${function})
    ravlen_time_limit(limit 120)
    set_tests_properties(${prefix}_${screen} PROPERTIES TIMEOUT ${limit} ${A_PROPERTIES}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${config};XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/config-tips-${screen};${A_ENVIRONMENT}")
  endforeach()
endfunction()

# ravlen_fuzz(fuzz_<name> SOURCES ... [LIBS ...]) : a libFuzzer target (LLVMFuzzerTestOneInput)
# under build/bin, made with -DRAVLEN_BUILD_FUZZ=ON and clang. It lives in fuzz/<name>/;
# scripts/fuzz.sh <name> builds and runs it. The normal build (with tests) links the same harness
# to a replay driver instead, and CTest runs fuzz_<name>_replay over the seeds in fuzz/<name>/corpus:
# it fails when a seed makes the harness abort, or when no seed reaches the target's code.
function(ravlen_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(RAVLEN_BUILD_FUZZ)
    add_executable(${name} ${A_SOURCES})
    ravlen_compile_defaults(${name} OFF)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  elseif(RAVLEN_BUILD_TESTS)
    if(NOT TARGET ravlen_fuzz_replay)
      ravlen_library(ravlen_fuzz_replay SOURCES ${PROJECT_SOURCE_DIR}/fuzz/replay.cpp)
    endif()
    add_executable(${name}_replay ${A_SOURCES})
    ravlen_compile_defaults(${name}_replay OFF)
    target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_replay PRIVATE ravlen_fuzz_replay ${A_LIBS} Threads::Threads)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    ravlen_time_limit(limit 120)
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT ${limit} LABELS fuzz
      ENVIRONMENT "RAVLEN_ROOT=${CMAKE_CURRENT_BINARY_DIR}/${name}-root")
  endif()
endfunction()
