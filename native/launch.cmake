# How the program starts: its command line and the local cloud it starts or
# finds. Toolkit-free, so its decisions are tested without a window.
file(GLOB QUARLO_LAUNCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/launch/*.cpp)
add_library(quarlo_launch STATIC ${QUARLO_LAUNCH_SOURCES})
add_library(quarlo::launch ALIAS quarlo_launch)
target_link_libraries(quarlo_launch PUBLIC quarlo::core PRIVATE quarlo::warnings)
target_compile_definitions(quarlo_launch PRIVATE QUARLO_VERSION="${PROJECT_VERSION}")

if(QUARLO_BUILD_TESTS)
  file(GLOB QUARLO_LAUNCH_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/launch/*.cpp)
  add_executable(quarlo_launch_tests ${QUARLO_LAUNCH_TESTS})
  target_link_libraries(quarlo_launch_tests PRIVATE quarlo::launch PkgConfig::HTTPLIB GTest::gtest GTest::gmock quarlo::test_main
                        quarlo::warnings)
  target_compile_definitions(quarlo_launch_tests PRIVATE QUARLO_VERSION="${PROJECT_VERSION}"
                             QUARLO_LOCALCLOUD_PROGRAM="${CMAKE_BINARY_DIR}/bin/quarlo-localcloud")
  add_dependencies(quarlo_launch_tests quarlo-localcloud)
  gtest_discover_tests(quarlo_launch_tests TEST_PREFIX "launch." PROPERTIES LABELS unit TIMEOUT 60
                       DISCOVERY_TIMEOUT 60)
endif()
