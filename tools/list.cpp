// `kestrova list` runs the device search of KestrovaBoard: every matching device on stdout,
// with its strings escaped and its bus location, every device that cannot be opened or
// queried as a warning on stderr.
#include "list.h"

#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "command_line.h"
#include "device_text.h"
#include "doctor.h"
#include "kestrova_board.h"
#include "kestrova_identity.h"
#include "number_text.h"
#include "platform_help.h"

namespace {

const char intro[] =
    "List the matching USB devices, one line each, ending in the device's place on the\n"
    "bus (location=BBB/DDD); devices that cannot be opened or queried get a warning on\n"
    "stderr. In the strings, a byte outside printable ASCII is written \\xNN, a backslash\n"
    "\\\\ and a double quote \\\". By default only the board is listed: IDs 16c0:05dc,\n"
    "vendor \"Kestrova USB\", product \"Kestrova32 DAQ\", any serial number.\n";

const int HELP_COLUMN = 25;
const int USB_ID_MAX = 0xFFFF;

const kestrova_filter boardFilter = {KESTROVA_VENDOR_ID, KESTROVA_PRODUCT_ID, KESTROVA_MANUFACTURER,
                                     KESTROVA_PRODUCT, nullptr};
const kestrova_filter noFilter = {0, 0, nullptr, nullptr, nullptr};

// What the command line of `list` sets; every field left empty keeps its default.
struct ListOptions {
    bool all = false;
    std::optional<int> vendorId;
    std::optional<int> productId;
    std::optional<const char *> vendorPattern;
    std::optional<const char *> productPattern;
    std::optional<const char *> serialPattern;
};

// A USB ID: hex, with or without 0x.
bool parseId(const char *text, int *value)
{
    bool prefixed = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return parseDigits(prefixed ? text + 2 : text, 16, USB_ID_MAX, value);
}

bool takeVendorId(ListOptions *options, const char *value, std::string *)
{
    int id = 0;
    if (!parseId(value, &id))
        return false;
    options->vendorId = id;
    return true;
}

bool takeProductId(ListOptions *options, const char *value, std::string *)
{
    int id = 0;
    if (!parseId(value, &id))
        return false;
    options->productId = id;
    return true;
}

bool takeVendor(ListOptions *options, const char *value, std::string *)
{
    options->vendorPattern = value;
    return true;
}

bool takeProduct(ListOptions *options, const char *value, std::string *)
{
    options->productPattern = value;
    return true;
}

bool takeSerial(ListOptions *options, const char *value, std::string *)
{
    options->serialPattern = value;
    return true;
}

const char idTakes[] = "a hex ID from 0 to ffff";

// The options of `kestrova list`, in the order of its help, which gives the IDs one line and
// the patterns another.
// clang-format off
const CommandOption<ListOptions> listOptions[] = {
    valueOption("--vid", takeVendorId, idTakes,
                {"--vid HEX, --pid HEX",
                 "vendor and product ID, 0 to ffff (0 accepts any)"}),
    valueOption("--pid", takeProductId, idTakes, {nullptr, nullptr}),
    valueOption("--vendor", takeVendor, nullptr,
                {"--vendor, --product, --serial PATTERN",
                 "\nshell-style patterns (* ? [set] [^set] \\x) on the strings"}),
    valueOption("--product", takeProduct, nullptr, {nullptr, nullptr}),
    valueOption("--serial", takeSerial, nullptr, {nullptr, nullptr}),
    flagOption("--all", &ListOptions::all,
               {"--all",
                "drop the default filters; options given as well still apply"}),
};
// clang-format on

// Each examined device in bus order: its warning on stderr, then its line when usable.
int KESTROVA_BOARD_CALL printListed(const struct kestrova_device *device, void *context)
{
    (void)context;
    std::string warning = warningLine(*device);
    if (!warning.empty())
        fprintf(stderr, "%s\n", warning.c_str());
    if (device->outcome == KESTROVA_OUTCOME_USABLE)
        printf("%s\n", listingLine(*device).c_str());
    return 0;
}

} // namespace

void printListHelp()
{
    printf("usage: %s\n%s%s%s", listUsage, intro,
           optionHelp(syntaxOf("list", listOptions), HELP_COLUMN).c_str(), platformListHelp);
}

int runList(int argc, char **argv)
{
    ListOptions options;
    std::string problem;
    if (!readCommandLine(syntaxOf("list", listOptions), argc, argv, &options, &problem))
        return refuseCommandLine(problem);

    kestrova_filter filter = options.all ? noFilter : boardFilter;
    filter.vendor_id = options.vendorId.value_or(filter.vendor_id);
    filter.product_id = options.productId.value_or(filter.product_id);
    filter.manufacturer = options.vendorPattern.value_or(filter.manufacturer);
    filter.product = options.productPattern.value_or(filter.product);
    filter.serial = options.serialPattern.value_or(filter.serial);

    int listed = kestrova_enumerate(&filter, printListed, nullptr);
    if (listed <= 0 && isatty(STDERR_FILENO)) // a person reads it: point to the doctor
        fputs(doctorHint, stderr);
    return EXIT_DONE;
}
