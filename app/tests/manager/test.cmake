# The engine wrapper runs against the real engine program.
set(NUVORA_TEST_OPTIONS clash_test_programs)
cmake_language(DEFER CALL add_dependencies tests_manager BrambletCore)
