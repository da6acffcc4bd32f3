/* Scans eight channels at RATE Hz for SECONDS s and checks that the scanner kept up with the
 * slots: at least MIN scans per second taken. Prints the counters either way.
 *
 *     scan_rate RATE SECONDS MIN
 *
 * On Windows this guards the scanner's high-resolution timer: with the default 15.6 ms tick,
 * a 100 Hz scan would take about 64 scans per second. Exits 0 when the rate was reached, 1
 * when not, 2 on any error. */
#include <stdio.h>
#include <stdlib.h>

#include "kestrova_board.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s RATE SECONDS MIN\n", argv[0]);
        return 2;
    }
    double rate = atof(argv[1]);
    double seconds = atof(argv[2]);
    double least = atof(argv[3]);
    struct kestrova_board *board = NULL;
    int result = kestrova_open(NULL, &board);
    if (result != 0) {
        fprintf(stderr, "no board: %s\n", kestrova_error_detail());
        return 2;
    }
    struct kestrova_scan_config config = {0xFF, 0, rate, 0, 0};
    struct kestrova_scan *scan = NULL;
    if ((result = kestrova_scan_start(board, &config, &scan)) != 0) {
        fprintf(stderr, "kestrova_scan_start: %s\n", kestrova_error_detail());
        return 2;
    }
    /* Reads until the slots of SECONDS s have run. */
    long long slots = (long long)(seconds * rate);
    long long read = 0;
    struct kestrova_scan_stats stats;
    struct kestrova_sample samples[64];
    int wrong = 0;
    do {
        int n = kestrova_scan_read(scan, samples, 64, 1000);
        if (n < 0) {
            fprintf(stderr, "kestrova_scan_read: %s\n", kestrova_strerror(n));
            return 2;
        }
        for (int i = 0; i < n; i++)
            wrong += samples[i].analog[7] != 0x10 + 0x20 * 7;
        read += n;
        kestrova_scan_get_stats(scan, &stats);
    } while (stats.elapsed_s * rate < (double)slots);
    kestrova_scan_stop(scan, &stats);
    kestrova_close(board);

    double perSecond = (double)stats.scans / stats.elapsed_s;
    printf("%lld scans in %.3f s: %.1f scans/s (asked %.1f, at least %.1f), %lld skipped, "
           "%lld dropped, %lld read, largest lateness %.3f ms\n",
           stats.scans, stats.elapsed_s, perSecond, rate, least, stats.skipped, stats.dropped,
           read, stats.max_late_ns / 1e6);
    if (wrong != 0 || stats.last_error != 0) {
        fprintf(stderr, "%d wrong values, last error %d\n", wrong, stats.last_error);
        return 2;
    }
    return perSecond >= least ? 0 : 1;
}
