/* The floor the lock is measured against: the least a clock at a terminal
 * must do, and nothing more. At each wake-up it reads the clock once, writes
 * the seconds' two digits where a clock shows them, as the lock does (the
 * cursor saved, moved to row 1, column 75, the digits, the cursor put back:
 * 12 bytes), and sleeps in one poll() until the next second. The local time
 * comes from localtime_r only when the minute it last gave runs out, as the
 * lock's clock has it; in between the seconds are counted on. A key read is
 * answered with one byte, so that latency and a flood have a floor too.
 *
 * With --modes it also looks at the terminal's modes before each sleep, as
 * the lock does at every wake-up (one TCGETS): what that look costs alone. */
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* The second localtime_r was last asked about, and its answer's seconds. */
static time_t known_second;
static int known_seconds = -1;

static int seconds_at(time_t now) {
    if (known_seconds < 0 || now < known_second || now - known_second > 58 - known_seconds) {
        struct tm local;
        localtime_r(&now, &local);
        known_second = now;
        known_seconds = local.tm_sec;
    }
    return known_seconds + (int)(now - known_second);
}

static void show_seconds(time_t now) {
    int seconds = seconds_at(now);
    char tick[] = "\0337\033[;75H00\0338";
    tick[8] = (char)('0' + seconds / 10);
    tick[9] = (char)('0' + seconds % 10);
    if (write(1, tick, sizeof tick - 1) < 0) _exit(1);
}

int main(int argc, char** argv) {
    int look_at_modes = argc > 1 && strcmp(argv[1], "--modes") == 0;
    struct termios modes;
    if (tcgetattr(0, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(0, TCSANOW, &modes);
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    show_seconds(now.tv_sec);
    for (;;) {
        if (look_at_modes) tcgetattr(0, &modes);
        struct pollfd in = {0, POLLIN, 0};
        int n = poll(&in, 1, (int)((1000000000L - now.tv_nsec) / 1000000) + 2);
        clock_gettime(CLOCK_REALTIME, &now);
        if (n > 0) {
            char keys[4096];
            if (read(0, keys, sizeof keys) <= 0) return 0;
            if (write(1, "k", 1) < 0) return 1;
        } else if (n == 0) {
            show_seconds(now.tv_sec);
        }
    }
}
