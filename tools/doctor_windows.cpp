// kestrova doctor on Windows: the libraries loaded, libusb0.dll (does it load, is it of this
// process's width, its version and its driver's) and what can be said about the driver bound
// to the board. Windows gives no sysfs: a device not bound to libusb-win32's driver is
// invisible to libusb0.dll, so the driver check says what it cannot know.
#include <windows.h>

#include <stdio.h>

#include "doctor_checks.h"

namespace {

// The two values widthName can put a width to; any other, including the 0 peMachine gives for a
// file it cannot read, falls through to its last wording.
const WORD machineI386 = 0x014c;
const WORD machineAmd64 = 0x8664;

std::string moduleFile(HMODULE module)
{
    char path[MAX_PATH] = "";
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // A path too long for the buffer is cut and the call returns the buffer's size, so a length of
    // 260 counts as failure: the caller gets an empty string, never a cut path.
    return length > 0 && length < sizeof path ? path : "";
}

// The machine field of a PE file's COFF header, or 0 when the file cannot be read as one.
WORD peMachine(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    unsigned char dos[64];
    WORD machine = 0;
    if (fread(dos, 1, sizeof dos, file) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z') {
        // The last four bytes of the 64-byte DOS header hold the PE header's file offset, lowest
        // byte first: 10 01 00 00 gives 16 + 256 = 272.
        long peOffset = dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | (long)dos[0x3f] << 24;
        unsigned char header[6];
        // Four signature bytes, then the machine field, again lowest byte first: 64 86 gives
        // 0x8664. A failed seek, a short read or another signature leaves machine at 0.
        if (fseek(file, peOffset, SEEK_SET) == 0 && fread(header, 1, 6, file) == 6 &&
            header[0] == 'P' && header[1] == 'E' && header[2] == 0 && header[3] == 0)
            machine = static_cast<WORD>(header[4] | header[5] << 8);
    }
    fclose(file);
    return machine;
}

std::string widthName(WORD machine)
{
    return machine == machineI386    ? "32-bit (x86)"
           : machine == machineAmd64 ? "64-bit (x64)"
                                     : "of another machine";
}

// Reports a library only if this process has it loaded already: GetModuleHandleA neither loads it
// nor takes a reference, so there is nothing to free, and an absent library gives no line.
void checkModule(const char *name)
{
    HMODULE module = GetModuleHandleA(name);
    if (module != nullptr)
        reportCheck(Verdict::Ok, (std::string("library ") + name).c_str(),
                    printable(moduleFile(module)));
}

// libusb-win32's usb_get_version: the DLL's version and its kernel driver's, -1 each when
// the driver is not running.
struct LibusbVersion {
    // Read through the pointer the DLL returns, so the order and the types of these eight ints
    // must stay as the DLL lays them out.
    struct {
        int major, minor, micro, nano;
    } dll, driver;
};

std::string versionText(int major, int minor, int micro, int nano)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro) + "." +
           std::to_string(nano);
}

} // namespace

void checkPlatform(SystemView *view)
{
    // Both fields are set ahead of the early return below, so the caller finds them filled in even
    // when libusb0.dll does not load.
    view->known = false;
    view->accessAdvice = "another program may have the board open (close it), or the board is "
                         "bound to another driver than libusb-win32's";
    checkModule("KestrovaBoard.dll");
    checkModule("KestrovaDAQ.dll");
    const WORD ours = sizeof(void *) == 8 ? machineAmd64 : machineI386;
    // The handle is not freed in this function, so the code and the version data used below stay
    // mapped.
    HMODULE libusb = LoadLibraryA("libusb0.dll");
    if (libusb == nullptr) {
        // Taken before any other call, since the file search and the header read below can
        // overwrite the thread's last error.
        DWORD error = GetLastError();
        char found[MAX_PATH] = "";
        std::string finding = "libusb0.dll does not load (error " + std::to_string(error) + ")";
        if (SearchPathA(nullptr, "libusb0.dll", nullptr, sizeof found, found, nullptr) > 0) {
            WORD machine = peMachine(found);
            finding += ": " + printable(found) + " is " + widthName(machine);
            // With equal widths the finding stops at the file's own width, because the load failed
            // for some other reason.
            if (machine != ours)
                finding += ", this kestrova.exe is " + widthName(ours) +
                           ": install the libusb-win32 of this width (x86 and x64 files must "
                           "not be mixed)";
        } else {
            finding += ": install libusb-win32 (its driver package brings libusb0.dll)";
        }
        reportCheck(Verdict::Problem, "libusb0.dll", finding);
        return;
    }
    std::string path = moduleFile(libusb);
    WORD machine = peMachine(path);
    std::string finding = printable(path) + ", " + widthName(machine);
    auto getVersion = reinterpret_cast<const LibusbVersion *(*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(libusb, "usb_get_version")));
    // A missing export and a null result both end as a null version, which the driver check below
    // must test before it reads the driver's numbers.
    const LibusbVersion *version = getVersion != nullptr ? getVersion() : nullptr;
    if (version != nullptr)
        finding += ", version " + versionText(version->dll.major, version->dll.minor,
                                              version->dll.micro, version->dll.nano);
    reportCheck(machine == ours ? Verdict::Ok : Verdict::Problem, "libusb0.dll", finding);
    if (version == nullptr)
        reportCheck(Verdict::Warning, "driver",
                    "libusb0.dll gives no version of its driver, so whether the libusb-win32 "
                    "driver runs cannot be told from here");
    else if (version->driver.major < 0)
        reportCheck(Verdict::Problem, "driver",
                    "libusb-win32's kernel driver is not running: install libusb-win32 and "
                    "bind its driver to the board (16c0:05dc)");
    else
        reportCheck(Verdict::Ok, "driver",
                    "libusb-win32's kernel driver " +
                        versionText(version->driver.major, version->driver.minor,
                                    version->driver.micro, version->driver.nano) +
                        " runs");
}

// Nothing is queried here, so the text covers both an unplugged board and an unbound one.
std::string noDeviceAdvice()
{
    return "plug the board in; if it is plugged in, Windows has not bound libusb-win32's "
           "driver to it (which driver Windows bound cannot be seen from here): in Device "
           "Manager it must show under libusb-win32 devices; bind it with libusb-win32's "
           "inf-wizard or filter wizard, or Zadig (driver libusb-win32)";
}
