# The service configuration runs against the real local account service, with
# the account client's sandbox fixture. Without the service in this checkout
# that test is not built.
if(EXISTS "${PROJECT_SOURCE_DIR}/sandbox/CMakeLists.txt")
  if(NOT TARGET network_test_programs) # made by the account client's tests
    add_library(network_test_programs INTERFACE)
    target_compile_definitions(network_test_programs INTERFACE
      "NUVORA_TEST_SANDBOX_PATH=\"$<TARGET_FILE:nuvora_sandbox>\"")
    add_dependencies(network_test_programs nuvora_sandbox)
  endif()
  list(APPEND sources "${CMAKE_CURRENT_LIST_DIR}/../network/sandbox_fixture.cpp")
  list(APPEND NUVORA_TEST_OPTIONS network_test_programs)
else()
  list(FILTER sources EXCLUDE REGEX "/current_config_test\\.cpp$")
endif()
