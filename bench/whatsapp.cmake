# A `notify` call of the WhatsApp page through the isolated-world relay
# against the same call straight over the ipc: scheme, from one page. Needs
# a display: run it under tests/run-gui. Uses the tests' HTTPS stand-in.
zefo_add_bench(NAME whatsapp_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whatsapp_bench.cpp
  LIBS zefo_whatsapp zefo_testing_server zefo_desktop_test_support zefo_config)
