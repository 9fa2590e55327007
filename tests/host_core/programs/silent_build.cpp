// A program of this platform that never answers and never ends by itself.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
