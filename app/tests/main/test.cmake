# The entry runs in the small client program (it must not use the test main);
# the start-up sequence also runs in the test process.
if(TARGET clash_test_programs)
  set(NUVORA_TEST_OPTIONS clash_test_programs)
endif()
