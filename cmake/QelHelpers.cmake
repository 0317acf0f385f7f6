# One static library per source folder; the engine .so takes them all whole.
set_property(GLOBAL PROPERTY QEL_ENGINE_PARTS "")

# qel_library(NAME SOURCES ... DEPS ... [ENGINE])
#   ENGINE: the library becomes part of libQelPlayerBase.so.
function(qel_library name)
  cmake_parse_arguments(A "ENGINE" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  if(A_ENGINE)
    set_property(GLOBAL APPEND PROPERTY QEL_ENGINE_PARTS ${name})
  endif()
endfunction()

# qel_test(NAME SOURCES ... DEPS ... [LABELS ...] [SERIAL])
#   SERIAL: the program's tests measure time (pacing, device clocks); ctest runs them alone.
function(qel_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qel_test_support GTest::gtest GTest::gmock)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(_props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QEL_FIXTURES_DIR=${CMAKE_BINARY_DIR}/fixtures")
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# qel_bench(NAME SOURCES ... DEPS ...)
function(qel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, so a new folder needs no edit here.
macro(qel_add_subdirs)
  file(GLOB _qel_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qel_children)
  foreach(_qel_child ${_qel_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qel_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qel_child}/CMakeLists.txt)
      add_subdirectory(${_qel_child})
    endif()
  endforeach()
endmacro()

# qel_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with -DQEL_BUILD_FUZZ=ON (clang).
# Seed inputs go in fuzz/<NAME>/corpus/ (committed, small); scripts/fuzz.sh runs each target briefly.
function(qel_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# qel_no_undefined(TARGET): a shared library must resolve every symbol at link time. Not in clang's
# sanitized builds, which put the sanitizer runtimes into programs only and leave libraries open.
function(qel_no_undefined name)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (QEL_SANITIZE OR QEL_BUILD_FUZZ)))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
