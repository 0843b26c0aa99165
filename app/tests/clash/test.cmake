# The engine tests run the real engine program and the client program (tests/main/client).
set(NUVORA_TEST_OPTIONS clash_test_programs)
