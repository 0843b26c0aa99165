# Real widgets under the offscreen platform, driven by QTest events.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
set(NUVORA_TEST_OPTIONS Qt6::Test WIDGETS) # Qt6::Test first: it joins the LIBS list
