# Command round trip through the full command bridge against a bare echo
# over the same ipc scheme. Needs a display: run it under tests/run-gui.
zefo_add_bench(NAME desktop_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_bench.cpp
  LIBS zefo_desktop)

# A 256 MB call from one window against the round trips of another window's
# calls. Needs a display: tests/run-gui build/bench/huge_call_bench.
zefo_add_bench(NAME huge_call_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/huge_call_bench.cpp
  LIBS zefo_desktop)
