// Prints the switching mode of a virtual console, for the console suite's
// machine: "mode waitv relsig acqsig", as the kernel holds it.
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vt_mode_probe CONSOLE\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY | O_NOCTTY);
    vt_mode mode{};
    if (fd < 0 || ::ioctl(fd, VT_GETMODE, &mode) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%d %d %d %d\n", mode.mode, mode.waitv, mode.relsig, mode.acqsig);
    return 0;
}
