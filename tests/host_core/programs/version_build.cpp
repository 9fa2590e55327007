// A program of this platform that answers "--version" as the daemon does.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) std::puts("morvane-hostd 0.1.52");
    return 0;
}
