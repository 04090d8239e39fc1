// zefo-desktop: the desktop shell of Zefo.
#include "app/product.hpp"
#include "app/shell_guard.hpp"

int main(int argc, char** argv) {
    // First, while this is the only thread: the guard that ends the services'
    // process groups whenever the shell ends, however it ends, and starts
    // the shell again when WebKitGTK aborted it.
    zefo::app::start_shell_guard();
    return zefo::app::run(argc, argv, zefo::app::product_run_options());
}
