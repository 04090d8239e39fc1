# Local models: the pull stream (line cutting, line reading, byte sums and the
# publication gate) against parsing the same lines with nlohmann::json alone;
# the start-up sequence from spawn to "ready" against the stand-ins' own
# start-up time.
zefo_add_bench(NAME models_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_bench.cpp LIBS zefo_models)
zefo_add_bench(NAME startup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp LIBS zefo_services zefo_models zefo_testing_server)
if(TARGET startup_bench)
  add_dependencies(startup_bench zefo_standins)
endif()
