// zefo-desktop: the desktop shell of Zefo.
#include "app/product.hpp"

int main(int argc, char** argv) { return zefo::app::run(argc, argv, zefo::app::product_run_options()); }
