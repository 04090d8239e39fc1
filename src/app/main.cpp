#include <cstdio>

int main() {
    std::fprintf(stderr, "[zefo] the desktop shell is not assembled yet\n");
    return 0;
}
