# A whole client process for the tests that kill one or start two.
add_executable(clash_test_client "${CMAKE_CURRENT_LIST_DIR}/client/client_main.cpp")
target_link_libraries(clash_test_client PRIVATE app_main app_clash)

# The tests run the engine program as built (the client would find it next to
# its own executable) and the small client program above.
add_library(clash_test_programs INTERFACE)
target_compile_definitions(clash_test_programs INTERFACE
  "NUVORA_TEST_ENGINE_PATH=\"$<TARGET_FILE:BrambletCore>\""
  "NUVORA_TEST_CLIENT_PATH=\"$<TARGET_FILE:clash_test_client>\"")
set(NUVORA_TEST_OPTIONS app_main clash_test_programs)
