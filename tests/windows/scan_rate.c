/* Scans eight channels at RATE Hz for SECONDS s and checks that the scanner kept up with the
 * slots: at least MIN scans per second taken. Prints the counters either way.
 *
 *     scan_rate RATE SECONDS MIN
 *
 * On Windows this guards the scanner's high-resolution timer: with the default 15.6 ms tick,
 * a 100 Hz scan would take about 64 scans per second, every time. A machine busy with other
 * work can also miss slots, now and then: so the scan is made up to three times, and the rate
 * counts as reached when one of them reaches it. Exits 0 when the rate was reached, 1 when
 * not, 2 on any error. */
#include <stdio.h>
#include <stdlib.h>

#include "kestrova_board.h"

/* One scan of SECONDS s at RATE Hz on the open board: its scans per second, printed with its
 * counters, or -1 on an error. */
static double scanOnce(struct kestrova_board *board, double rate, double seconds, double least)
{
    int result;
    struct kestrova_scan_config config = {0xFF, 0, rate, 0, 0};
    struct kestrova_scan *scan = NULL;
    if ((result = kestrova_scan_start(board, &config, &scan)) != 0) {
        fprintf(stderr, "kestrova_scan_start: %s\n", kestrova_error_detail());
        return -1;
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
            return -1;
        }
        for (int i = 0; i < n; i++)
            wrong += samples[i].analog[7] != 0x10 + 0x20 * 7;
        read += n;
        kestrova_scan_get_stats(scan, &stats);
    } while (stats.elapsed_s * rate < (double)slots);
    kestrova_scan_stop(scan, &stats);

    double perSecond = (double)stats.scans / stats.elapsed_s;
    printf("%lld scans in %.3f s: %.1f scans/s (asked %.1f, at least %.1f), %lld skipped, "
           "%lld dropped, %lld read, largest lateness %.3f ms\n",
           stats.scans, stats.elapsed_s, perSecond, rate, least, stats.skipped, stats.dropped, read,
           stats.max_late_ns / 1e6);
    if (wrong != 0 || stats.last_error != 0) {
        fprintf(stderr, "%d wrong values, last error %d\n", wrong, stats.last_error);
        return -1;
    }
    return perSecond;
}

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
    int status = 1;
    for (int attempt = 0; attempt < 3 && status == 1; attempt++) {
        double perSecond = scanOnce(board, rate, seconds, least);
        status = perSecond < 0 ? 2 : perSecond >= least ? 0 : 1;
    }
    kestrova_close(board);
    return status;
}
