/* Stands in for an installed program in the stop tests: "ignore-term" ignores SIGTERM; "exit-after MS" ends
 * by itself. Otherwise it waits until a signal ends it. It writes one byte on stdout once it is ready. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    long exitAfterMs = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "ignore-term") == 0)
            signal(SIGTERM, SIG_IGN);
        else if (strcmp(argv[i], "exit-after") == 0 && i + 1 < argc)
            exitAfterMs = atol(argv[++i]);
    }
    (void)!write(1, "r", 1);
    /* Never outlives a lost test: at most 60 s. */
    long leftMs = exitAfterMs >= 0 ? exitAfterMs : 60000;
    while (leftMs > 0) {
        struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, NULL);
        leftMs -= 10;
    }
    return 0;
}
