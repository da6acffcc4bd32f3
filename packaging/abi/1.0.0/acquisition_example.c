/* Channels 0 to 3 and port A at 100 scans per second for 2 s, as CSV on stdout. */
#include <stdio.h>

#include <kestrova_board.h>

int main(void)
{
    struct kestrova_board *board = NULL;
    if (kestrova_open(NULL, &board) != 0) {
        fprintf(stderr, "no board: %s\n", kestrova_error_detail());
        return 1;
    }
    struct kestrova_scan_config config = {0};
    config.analog_mask = 0x0F; /* channels 0..3 */
    config.port_mask = 0x1; /* port A */
    config.rate = 100.0; /* scans per second */
    config.ring_scans = 0; /* the default: 10 s of scans */
    config.reconnect = 1; /* open the board again when it was unplugged */
    struct kestrova_scan *scan = NULL;
    int result = kestrova_scan_start(board, &config, &scan);
    if (result != 0) {
        fprintf(stderr, "cannot scan: %s\n", kestrova_error_detail());
        kestrova_close(board);
        return 1;
    }

    printf("time_s,scan,a0,a1,a2,a3,port_a,late,after_gap\n");
    struct kestrova_sample samples[64];
    long long last = 0;
    while (last < 199) { /* slots 0 to 199: 2 s */
        int n = kestrova_scan_read(scan, samples, 64, 1000);
        if (n < 0) {
            fprintf(stderr, "the scan ended: %s\n", kestrova_strerror(n));
            break;
        }
        for (int i = 0; i < n; i++) {
            const struct kestrova_sample *s = &samples[i];
            printf("%.6f,%lld,%u,%u,%u,%u,%u,%d,%d\n", s->time_ns / 1e9, s->slot, s->analog[0],
                   s->analog[1], s->analog[2], s->analog[3], s->ports[0],
                   (s->flags & KESTROVA_SAMPLE_LATE) != 0,
                   (s->flags & KESTROVA_SAMPLE_AFTER_GAP) != 0);
            last = s->slot;
        }
    }

    struct kestrova_scan_stats stats;
    kestrova_scan_stop(scan, &stats);
    fprintf(stderr, "%lld scans in %.2f s at %.1f Hz: %lld skipped, %lld dropped, %lld gaps\n",
            stats.scans, stats.elapsed_s, stats.achieved_rate, stats.skipped, stats.dropped,
            stats.gaps);
    kestrova_close(board);
    return 0;
}
