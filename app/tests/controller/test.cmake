# The controller runs against the real engine program.
set(NUVORA_TEST_OPTIONS clash_test_programs)
cmake_language(DEFER CALL add_dependencies tests_controller BrambletCore)

# A whole client process that runs the real exit, measured from outside.
if(NOT TARGET controller_exit_client)
  add_executable(controller_exit_client controller/exit_client/exit_client.cpp)
  target_link_libraries(controller_exit_client PRIVATE app_controller nuvora_test_support clash_test_programs)
  add_dependencies(controller_exit_client BrambletCore)
  add_library(controller_exit_programs INTERFACE)
  target_compile_definitions(controller_exit_programs INTERFACE
    "NUVORA_TEST_EXIT_CLIENT_PATH=\"$<TARGET_FILE:controller_exit_client>\"")
endif()
list(APPEND NUVORA_TEST_OPTIONS controller_exit_programs)
cmake_language(DEFER CALL add_dependencies tests_controller controller_exit_client)
