# The engine tests run the real engine program and the client program (tests/main/client).
set(NUVORA_TEST_OPTIONS clash_test_programs)
# The profile files are checked against the real engine here, where the engine
# link may use the stores; the store module itself never links the engine link.
list(APPEND NUVORA_TEST_OPTIONS app_storage)
