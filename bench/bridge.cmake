# Assistant API bridge: a read command's round trip page -> shell -> backend
# stand-in -> page against the same GET fetched by the page itself, and
# search_memory with 50 calls in flight against 50 direct POSTs. Needs a
# display: run it through tests/run-gui build/bench/bridge_bench.
if(TARGET zefo_bridge)
  zefo_add_bench(NAME bridge_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp
    LIBS zefo_bridge zefo_testing_server)
  if(TARGET bridge_bench)
    add_dependencies(bridge_bench zefo_standin_backend)
  endif()
endif()
