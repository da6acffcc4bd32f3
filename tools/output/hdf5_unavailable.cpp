// The HDF5 format in a build without the HDF5 library: its name and extension stay known, so
// that --format h5 and -o run.h5 name the package the build lacked rather than no format.
#include "output.h"

extern const OutputModule hdf5Output = {
    "h5",
    ".h5",
    "HDF5 file",
    OUTPUT_BINARY | OUTPUT_OWN_METADATA | OUTPUT_FILE_ONLY,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "an HDF5 file is binary",
    nullptr,
    "libhdf5-dev",
};
