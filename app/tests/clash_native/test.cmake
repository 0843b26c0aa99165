# The binding is tested over the real stand-in engine library.
if(NOT EXISTS "${PROJECT_SOURCE_DIR}/engine/CMakeLists.txt")
  set(NUVORA_TEST_SKIP ON)
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
set(NUVORA_TEST_OPTIONS Qt6::Test)
