# Benchmarks of the runtime and net layers.
find_package(CURL REQUIRED)
zefo_add_bench(NAME net_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp
  LIBS zefo_net CURL::libcurl)
