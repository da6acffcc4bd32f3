/* Prints the sizes and field offsets of the structs of kestrova_board.h that the binding
 * declares with ctypes, as JSON by the binding's class names, so that the two can be
 * compared with what the compiler lays out. */
#include <stddef.h>
#include <stdio.h>

#include "kestrova_board.h"

/* Builds one JSON object on standard output from left to right, with no buffer or tree behind it.
   STRUCT opens a struct's entry and each FIELD after it adds one offset; the flag below carries
   the punctuation state between them, so the calls must run struct by struct. The last printf
   closes what is still open and adds the constants. */
static int first;

/* The flag is read before the comma operator sets it: 0 means fields of an earlier struct were
   printed, so "}}, " first closes its field list and its entry. Setting it to 1 keeps a comma from
   the new struct's first field. At least one FIELD must follow, or the next STRUCT would not close
   this one. */
#define STRUCT(name, type) \
    printf("%s\"%s\": {\"size\": %u, \"fields\": {", first ? "" : "}}, ", name, \
           (unsigned)sizeof(struct type)), \
        first = 1
/* The compiler works out the offset, so a field renamed or removed in the header stops the build
   here, while a newly added one has to be listed by hand. */
#define FIELD(type, field) \
    printf("%s\"%s\": %u", first ? "" : ", ", #field, (unsigned)offsetof(struct type, field)), \
        first = 0

int main(void)
{
    printf("{");
    /* A static int starts at 0, which would make the first STRUCT print "}}, " with nothing open. */
    first = 1;
    STRUCT("ScanOptions", kestrova_scan_options);
    FIELD(kestrova_scan_options, size);
    FIELD(kestrova_scan_options, analog_mask);
    FIELD(kestrova_scan_options, port_mask);
    FIELD(kestrova_scan_options, rate);
    FIELD(kestrova_scan_options, ring_scans);
    FIELD(kestrova_scan_options, reconnect);
    FIELD(kestrova_scan_options, stop_after_slots);
    FIELD(kestrova_scan_options, stop_after_scans);
    FIELD(kestrova_scan_options, stop_after_s);
    FIELD(kestrova_scan_options, ready_threshold);
    STRUCT("ScanSample", kestrova_scan_sample);
    FIELD(kestrova_scan_sample, slot);
    FIELD(kestrova_scan_sample, time_ns);
    FIELD(kestrova_scan_sample, end_ns);
    FIELD(kestrova_scan_sample, flags);
    FIELD(kestrova_scan_sample, analog);
    FIELD(kestrova_scan_sample, ports);
    STRUCT("ScanReport", kestrova_scan_report);
    FIELD(kestrova_scan_report, size);
    FIELD(kestrova_scan_report, slots);
    FIELD(kestrova_scan_report, scans);
    FIELD(kestrova_scan_report, skipped);
    FIELD(kestrova_scan_report, dropped);
    FIELD(kestrova_scan_report, gaps);
    FIELD(kestrova_scan_report, unread);
    FIELD(kestrova_scan_report, failed);
    FIELD(kestrova_scan_report, last_error);
    FIELD(kestrova_scan_report, ended);
    FIELD(kestrova_scan_report, end_error);
    FIELD(kestrova_scan_report, rate);
    FIELD(kestrova_scan_report, elapsed_s);
    FIELD(kestrova_scan_report, achieved_rate);
    FIELD(kestrova_scan_report, late_p50_ns);
    FIELD(kestrova_scan_report, late_p99_ns);
    FIELD(kestrova_scan_report, late_p999_ns);
    FIELD(kestrova_scan_report, late_max_ns);
    FIELD(kestrova_scan_report, scan_p50_ns);
    FIELD(kestrova_scan_report, scan_p99_ns);
    FIELD(kestrova_scan_report, scan_max_ns);
    FIELD(kestrova_scan_report, rate_error_ppm);
    FIELD(kestrova_scan_report, anchors);
    STRUCT("Anchor", kestrova_clock_anchor);
    FIELD(kestrova_clock_anchor, size);
    FIELD(kestrova_clock_anchor, scan_ns);
    FIELD(kestrova_clock_anchor, utc_ns);
    FIELD(kestrova_clock_anchor, width_ns);
    STRUCT("_BoardDetails", kestrova_board_details);
    FIELD(kestrova_board_details, size);
    FIELD(kestrova_board_details, vendor_id);
    FIELD(kestrova_board_details, product_id);
    FIELD(kestrova_board_details, manufacturer);
    FIELD(kestrova_board_details, product);
    FIELD(kestrova_board_details, serial);
    FIELD(kestrova_board_details, location);
    /* No STRUCT follows to close the last entry, so the leading "}}" does it; the final "}}" ends
       the constants and the whole object. */
    printf("}}, \"constants\": {\"CHANNELS\": %d, \"PORTS\": %d, \"SAMPLE_LATE\": %d, "
           "\"SAMPLE_AFTER_GAP\": %d, \"SCAN_ENDED\": %d}}\n",
           KESTROVA_SCAN_CHANNELS, KESTROVA_SCAN_PORTS, KESTROVA_SAMPLE_LATE,
           KESTROVA_SAMPLE_AFTER_GAP, KESTROVA_ERROR_SCAN_ENDED);
    return 0;
}
