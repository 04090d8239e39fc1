# Small helpers shared by every directory's CMakeLists.

# Thread-sanitizer builds: every test (and what it starts) gets these options
# appended to the TSAN_OPTIONS the caller gives (":" separates sanitizer
# options). GLib, GTK, WebKit and the other system libraries are not
# instrumented and synchronise with locks TSan cannot see (GLib's are bare
# futexes), so the libc calls they make themselves are not checked
# (ignore_noninstrumented_modules); every access and libc call of our own code
# still is. tests/tsan.supp holds the suppressions. Tests made with add_test
# instead of zefo_add_test get the same with zefo_sanitizer_test_env(<tests...>).
#
# Address-sanitizer builds: every test gets LSAN_OPTIONS with tests/lsan.supp,
# which suppresses leaks of third-party libraries only; the table of
# suppressions used is not printed, so any leak report means a fault.
set(ZEFO_SANITIZER_TEST_PROPERTIES)
if(ZEFO_SANITIZE STREQUAL "thread")
  set(ZEFO_SANITIZER_TEST_PROPERTIES ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append::ignore_noninstrumented_modules=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
elseif(ZEFO_SANITIZE MATCHES "address")
  set(ZEFO_SANITIZER_TEST_PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endif()

function(zefo_sanitizer_test_env)
  if(ZEFO_SANITIZER_TEST_PROPERTIES)
    set_tests_properties(${ARGN} PROPERTIES ${ZEFO_SANITIZER_TEST_PROPERTIES})
  endif()
endfunction()

# zefo_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABEL <label>] [GUI] [TIMEOUT <s>]
#               [RESOURCE_LOCK <name>] [WRAPPER <program>])
# RESOURCE_LOCK keeps cases that share a fixed resource (for example the
# backend's port range) from running at the same time as each other.
# One label only (GUI tests get "gui" unless another is given): the
# discovered cases' properties cannot carry lists.
# Builds a GoogleTest program and registers its cases with CTest.
# GUI tests run each case inside their own Xvfb display and D-Bus session
# (tests/run-gui), so they never share a bus or a display with each other.
# WRAPPER runs the listing and each case through another such program (for
# example a D-Bus session with a keyring of its own); not together with GUI.
function(zefo_add_test)
  if(NOT ZEFO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "GUI" "NAME;TIMEOUT;LABEL;WRAPPER" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    ZEFO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZEFO_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Every label given is kept; a test that needs a display always carries
  # "gui" (ctest -L gui lists them all); one without any label is "unit".
  set(labels ${T_LABEL} ${T_LABELS})
  if(T_GUI)
    list(APPEND labels gui)
  endif()
  list(REMOVE_DUPLICATES labels)
  if(NOT labels)
    set(labels unit)
  endif()
  # gtest_discover_tests flattens its PROPERTIES into one list, which would
  # split a list of labels: each label goes as a LABELS pair of its own.
  set(label_props)
  foreach(label IN LISTS labels)
    list(APPEND label_props LABELS ${label})
  endforeach()
  set(extra_props)
  # Address-sanitizer builds: third-party leaks are suppressed (tests/lsan.supp).
  list(APPEND extra_props ${ZEFO_SANITIZER_TEST_PROPERTIES})
  if(T_RESOURCE_LOCK)
    list(GET T_RESOURCE_LOCK 0 lock)
    list(APPEND extra_props RESOURCE_LOCK ${lock})
  endif()
  if(T_GUI AND T_WRAPPER)
    message(FATAL_ERROR "zefo_add_test(${T_NAME}): GUI and WRAPPER do not go together")
  endif()
  if(T_WRAPPER)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  if(T_GUI)
    set_target_properties(${T_NAME} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/run-gui)
    # Listing the cases starts a display and a bus first: on a loaded
    # machine that takes far more than CTest's default 5 s.
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_PREFIX "${T_NAME}."
      PROPERTIES ${label_props} TIMEOUT ${T_TIMEOUT} ${extra_props})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${T_NAME}."
      PROPERTIES ${label_props} TIMEOUT ${T_TIMEOUT} ${extra_props})
  endif()
endfunction()

# zefo_add_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(zefo_add_bench)
  if(NOT ZEFO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${B_NAME} PRIVATE ZEFO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
