// zefo-desktop: the desktop shell of Zefo.
#include "app/run.hpp"

namespace {

int program_main(int argc, char** argv) { return zefo::app::run(argc, argv); }

}  // namespace

int main(int argc, char** argv) { return program_main(argc, argv); }
