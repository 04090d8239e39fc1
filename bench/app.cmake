# The product (its own assembly, widget shown): time to the main page's first
# paint, idle CPU and memory at "ready", against a bare WebKitGTK program
# showing the same two pages. Needs a display: run it through tests/run-gui.
pkg_check_modules(ZEFO_APP_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
zefo_add_bench(NAME app_bench
  SOURCES app_bench.cpp
  LIBS zefo_app_product zefo_widget zefo_config PkgConfig::ZEFO_APP_BENCH_WEBKIT)
# Every run brings the shell to "ready" against the stand-ins.
add_dependencies(app_bench zefo_standins)
