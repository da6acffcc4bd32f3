/* Prints the sizes and field offsets of the scan structs of kestrova_board.h as JSON, so
 * that the binding's ctypes structs can be compared with what the compiler lays out. */
#include <stddef.h>
#include <stdio.h>

#include "kestrova_board.h"

#define FIELD(type, field) printf("%s\"%s\": %u", first ? "" : ", ", #field, \
                                  (unsigned)offsetof(struct type, field)), first = 0

int main(void)
{
    int first = 1;
    printf("{\"ScanConfig\": {\"size\": %u, \"fields\": {",
           (unsigned)sizeof(struct kestrova_scan_config));
    FIELD(kestrova_scan_config, analog_mask);
    FIELD(kestrova_scan_config, port_mask);
    FIELD(kestrova_scan_config, rate);
    FIELD(kestrova_scan_config, ring_scans);
    FIELD(kestrova_scan_config, reconnect);
    first = 1;
    printf("}}, \"Sample\": {\"size\": %u, \"fields\": {", (unsigned)sizeof(struct kestrova_sample));
    FIELD(kestrova_sample, slot);
    FIELD(kestrova_sample, time_ns);
    FIELD(kestrova_sample, flags);
    FIELD(kestrova_sample, analog);
    FIELD(kestrova_sample, ports);
    first = 1;
    printf("}}, \"Stats\": {\"size\": %u, \"fields\": {",
           (unsigned)sizeof(struct kestrova_scan_stats));
    FIELD(kestrova_scan_stats, scans);
    FIELD(kestrova_scan_stats, skipped);
    FIELD(kestrova_scan_stats, dropped);
    FIELD(kestrova_scan_stats, gaps);
    FIELD(kestrova_scan_stats, unread);
    FIELD(kestrova_scan_stats, max_late_ns);
    FIELD(kestrova_scan_stats, elapsed_s);
    FIELD(kestrova_scan_stats, achieved_rate);
    FIELD(kestrova_scan_stats, last_error);
    printf("}}, \"constants\": {\"CHANNELS\": %d, \"PORTS\": %d, \"SAMPLE_LATE\": %d, "
           "\"SAMPLE_AFTER_GAP\": %d}}\n", KESTROVA_SCAN_CHANNELS, KESTROVA_SCAN_PORTS,
           KESTROVA_SAMPLE_LATE, KESTROVA_SAMPLE_AFTER_GAP);
    return 0;
}
