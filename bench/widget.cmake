# Desktop widget: the state push against a bare evaluation of the same script
# texts in the same web view, and the shell's CPU while the widget page sends
# 1,000 "drag:" messages a second. Needs a display: run it through
# tests/run-gui build/bench/widget_bench.
zefo_add_bench(NAME widget_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/widget_bench.cpp
  LIBS zefo_app_core zefo_widget)
