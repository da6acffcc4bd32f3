// What the warnings of `kestrova list` usually mean on this platform, for the help texts.
#ifndef KESTROVA_PLATFORM_HELP_H
#define KESTROVA_PLATFORM_HELP_H

#if defined(_WIN32)
// Supplies text to be added to the help output, chosen at compile time by platform. It opens with
// a line break to stand apart from what is printed before it. A const array at namespace scope is
// private to each source file, so several can include this header without a clash at link time.
const char platformListHelp[] =
    "\n"
    "On Windows the warnings usually mean:\n"
    "  Warning: cannot open ...   the device is not bound to libusb-win32's driver (another\n"
    "                             driver owns it: install libusb-win32's driver or filter for\n"
    "                             16c0:05dc), or another program has it open\n"
    "  Warning: cannot query ...  another program is using the board (close it and retry),\n"
    "                             or the device is not the board\n"
    "  no line and no warning     the board is unplugged, or no libusb-win32 driver is bound\n"
    "                             to it, so libusb0.dll does not see it\n"
    "  kestrova.exe does not start (error 0xc000007b or 193): a KestrovaDAQ.dll or\n"
    "  libusb0.dll of the other width was found; x86 and x64 files must not be mixed.\n";
#else
// Defined under the same name here, so code that prints the help needs no platform check of its
// own.
const char platformListHelp[] = "";
#endif

#endif // KESTROVA_PLATFORM_HELP_H
