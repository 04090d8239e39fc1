// Second launch used by the single-instance tests: hands its arguments to
// the running copy and exits 0; exits 3 if it found no running copy.
#include "desktop/app.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zefo::desktop::App app(zefo::desktop::AppConfig{argv[1], "zefo"});
    app.on_second_instance([](const zefo::desktop::AppHandle&, const std::vector<std::string>&, const std::string&) {});
    app.setup([](const zefo::desktop::AppHandle& h) -> zefo::Expected<void> {
        h.exit(3);
        return {};
    });
    return app.run(argc, argv);
}
