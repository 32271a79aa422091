# One GoogleTest executable per folder under tests/ (with its sub-folders), named test_FOLDER.
# Tests whose name contains "Concurrency" also run under ThreadSanitizer (scripts/test,
# ctest -R Concurrency on the build/tsan tree).
find_package(GTest REQUIRED)
include(GoogleTest)

# tests/support/ holds shared fixtures (in-memory streams, Xvfb, child processes).
file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
if(support_sources)
  add_library(wendlo_test_support STATIC ${support_sources})
else()
  add_library(wendlo_test_support INTERFACE)
endif()
target_include_directories(wendlo_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests)
if(support_sources)
  target_include_directories(wendlo_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(wendlo_test_support PUBLIC wendlo_app GTest::gmock)
endif()

file(GLOB test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir IN LISTS test_dirs)
  if(NOT IS_DIRECTORY ${dir} OR dir MATCHES "/support$")
    continue()
  endif()
  get_filename_component(folder ${dir} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  add_executable(test_${folder} ${sources})
  target_include_directories(test_${folder} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${folder} PRIVATE wendlo_app wendlo_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${folder} PRIVATE
    WENDLO_BINARY_DIR="${CMAKE_BINARY_DIR}" WENDLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(test_${folder} wendlo wendlo-cli)
  gtest_discover_tests(test_${folder} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120)
endforeach()
