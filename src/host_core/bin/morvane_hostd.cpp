#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("morvane-hostd %s\n", MORVANE_VERSION);
        return 0;
    }
    std::fprintf(stderr, "morvane-hostd: command line not available yet\n");
    return 2;
}
