# Command round trip through the full command bridge against a bare echo
# over the same ipc scheme. Needs a display: run it under tests/run-gui.
zefo_add_bench(NAME desktop_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_bench.cpp
  LIBS zefo_desktop)
