# The account client also runs against the real local account service
# (sandbox/), started as a child process by the sandbox tests. Without the
# service in this checkout those tests are not built.
if(EXISTS "${PROJECT_SOURCE_DIR}/sandbox/CMakeLists.txt")
  if(NOT TARGET network_test_programs)
    add_library(network_test_programs INTERFACE)
    target_compile_definitions(network_test_programs INTERFACE
      "NUVORA_TEST_SANDBOX_PATH=\"$<TARGET_FILE:nuvora_sandbox>\"")
    # Followed by every test that links this library: the service is built first.
    add_dependencies(network_test_programs nuvora_sandbox)
  endif()
  list(APPEND NUVORA_TEST_OPTIONS network_test_programs)
  # The engine profiles the service hands out are read as the YAML they are.
  find_package(yaml-cpp REQUIRED)
  list(APPEND NUVORA_TEST_OPTIONS yaml-cpp)
else()
  list(FILTER sources EXCLUDE REGEX "/sandbox_[^/]*\\.cpp$")
endif()
