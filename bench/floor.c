/* The floor the lock is measured against: the least a clock at a terminal
 * can cost. It sleeps in poll() until the next second and writes the seconds'
 * two digits where a clock shows them, as the lock does: the cursor saved,
 * moved to row 1, column 75, the digits, the cursor put back (12 bytes). A
 * key read is answered with one byte, so that latency and a flood have a
 * floor too. */
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static void show_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    struct tm local;
    localtime_r(&now, &local);
    char tick[] = "\0337\033[;75H00\0338";
    tick[8] = (char)('0' + local.tm_sec / 10);
    tick[9] = (char)('0' + local.tm_sec % 10);
    if (write(1, tick, sizeof tick - 1) < 0) _exit(1);
}

int main(void) {
    struct termios modes;
    if (tcgetattr(0, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(0, TCSANOW, &modes);
    }
    show_seconds();
    for (;;) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct pollfd in = {0, POLLIN, 0};
        int n = poll(&in, 1, (int)((1000000000L - ts.tv_nsec) / 1000000) + 2);
        if (n > 0) {
            char keys[4096];
            if (read(0, keys, sizeof keys) <= 0) return 0;
            if (write(1, "k", 1) < 0) return 1;
        } else if (n == 0) {
            show_seconds();
        }
    }
}
