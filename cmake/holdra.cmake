# One static library per source folder, one test executable per test folder.
# Sources are picked up by glob so that adding a file needs no CMake edit.

function(holdra_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/agent)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

function(holdra_test name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  separate_arguments(_flags UNIX_COMMAND "${HOLDRA_TEST_FLAGS}")
  target_compile_options(${name} PRIVATE ${_flags})
  target_link_libraries(${name} PRIVATE ${ARGN} holdra_build_paths GTest::gmock_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# support/build_paths.h: where the tests and benchmarks find the source and
# build trees. The one translation unit that holds those absolute paths.
function(holdra_build_paths_library)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_paths.cpp.in ${PROJECT_BINARY_DIR}/build_paths.cpp @ONLY)
  add_library(holdra_build_paths STATIC ${PROJECT_BINARY_DIR}/build_paths.cpp)
  target_include_directories(holdra_build_paths PUBLIC ${PROJECT_SOURCE_DIR}/tests)
endfunction()
