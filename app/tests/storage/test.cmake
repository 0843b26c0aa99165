# The secure store tests start the client as a child per start, each with the
# bus its test gives it (a process keeps its first bus for good).
if(NOT TARGET keychain_test_client)
  add_executable(keychain_test_client "${CMAKE_CURRENT_LIST_DIR}/client/keychain_client.cpp")
  target_link_libraries(keychain_test_client PRIVATE app_storage)
  add_library(keychain_test_programs INTERFACE)
  target_compile_definitions(keychain_test_programs INTERFACE
    "NUVORA_KEYCHAIN_CLIENT_PATH=\"$<TARGET_FILE:keychain_test_client>\"")
  cmake_language(DEFER CALL add_dependencies tests_storage keychain_test_client)
endif()
set(NUVORA_TEST_OPTIONS keychain_test_programs)
