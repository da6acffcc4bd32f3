// HDF5 (.h5), through the HDF5 C library: one chunked dataset per column, each block of scans
// appended to all of them and flushed at once, in SWMR mode (single writer, multiple readers),
// so that h5py.File(path, "r", swmr=True) reads the file while it grows and a recorder killed
// at any moment leaves every block flushed before. The metadata are the file's attributes:
// those of the open, written before the first scan, then the completed ones at the close.
//
// Datasets, one row per scan:
//   time_s  float64  when the scan's first transfer started, seconds since slot 0
//   end_s   float64  when its last transfer ended
//   flags   uint32   KESTROVA_SAMPLE_* (late 1, after a gap 2)
//   analog  scans x channels: uint8 raw counts, or float64 values when any chosen channel is
//           scaled (--vref, --scale), raw counts of the unscaled ones among them as they are;
//           left out with --analog none
//   ports   scans x ports, uint8; left out without --ports
//   scan    int64    the slot; flushed after the others, so that its length is the number of
//                    scans the file holds whole (after a kill the others may hold a block more)
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hdf5.h>

#include <string>
#include <vector>

#include "output.h"

using nlohmann::json;

namespace {

// The columns, in the order each block is flushed.
enum Column { TIME, END, FLAGS, ANALOG, PORTS, SCAN, COLUMNS };

struct Hdf5Output {
    std::string path; // where the file is, once its datasets and attributes are made
    RecordLayout layout;
    bool scaled; // analog as float64 values, not uint8 counts
    hid_t file;
    hid_t datasets[COLUMNS]; // H5I_INVALID_HID for a column the layout leaves out
    hsize_t widths[COLUMNS]; // values per row; 0 for a 1-D dataset of one per row
    hid_t memoryTypes[COLUMNS]; // of the block's values
    long long rows; // rows flushed to every dataset
    OutputStatus status;
    // One block's columns, kept between blocks.
    std::vector<double> times, ends, values;
    std::vector<long long> slots;
    std::vector<unsigned> flags;
    std::vector<unsigned char> counts, ports;
};

// The errno of a failed HDF5 call (its file driver's system call), or EIO when it had none.
int failure() { return errno != 0 ? errno : EIO; }

// Rows per chunk: about one second of scans, at least 16.
hsize_t chunkRows(double rate)
{
    const double fewest = 16;
    return static_cast<hsize_t>(ceil(rate > fewest ? rate : fewest));
}

// A variable-length UTF-8 string, as h5py reads a str.
hid_t stringType()
{
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    return type;
}

// An enum FALSE = 0, TRUE = 1 on int8, which h5py reads as numpy.bool_.
hid_t booleanType()
{
    hid_t type = H5Tenum_create(H5T_NATIVE_SCHAR);
    signed char value = 0;
    H5Tenum_insert(type, "FALSE", &value);
    value = 1;
    H5Tenum_insert(type, "TRUE", &value);
    return type;
}

// Writes attribute `name` of `object` (replacing one of that name): `count` values, or one
// scalar when count is 0, of `type` in memory and in the file.
bool writeAttribute(hid_t object, const std::string &name, hid_t type, hsize_t count,
                    const void *values)
{
    if (H5Aexists(object, name.c_str()) > 0 && H5Adelete(object, name.c_str()) < 0)
        return false;
    hid_t space = count == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
    hid_t attribute = H5Acreate2(object, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
    bool written = attribute >= 0 && H5Awrite(attribute, type, values) >= 0;
    if (attribute >= 0)
        H5Aclose(attribute);
    H5Sclose(space);
    return written;
}

bool writeText(hid_t object, const std::string &name, const std::string &text)
{
    hid_t type = stringType();
    const char *value = text.c_str();
    bool written = writeAttribute(object, name, type, 0, &value);
    H5Tclose(type);
    return written;
}

bool writeTexts(hid_t object, const std::string &name, const std::vector<std::string> &texts)
{
    hid_t type = stringType();
    std::vector<const char *> values;
    values.reserve(texts.size());
    for (const std::string &text : texts)
        values.push_back(text.c_str());
    bool written = writeAttribute(object, name, type, values.size(), values.data());
    H5Tclose(type);
    return written;
}

// A device's strings may hold any bytes: what is no UTF-8 becomes U+FFFD, as in the JSON.
std::string utf8(const std::string &text)
{
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

// An array whose elements are all strings, or all numbers, or all booleans.
bool isPlainArray(const json &array, json::value_t *kind)
{
    if (array.empty())
        return false;
    auto kindOf = [](const json &value) {
        return value.is_number_float() || value.is_number_integer() ? json::value_t::number_float
                                                                    : value.type();
    };
    *kind = kindOf(array[0]);
    if (*kind != json::value_t::string && *kind != json::value_t::number_float &&
        *kind != json::value_t::boolean)
        return false;
    for (const json &element : array)
        if (kindOf(element) != *kind)
            return false;
    return true;
}

// A plain array as one attribute: strings, booleans, whole numbers as int64, else float64.
bool writeArray(hid_t object, const std::string &name, const json &array, json::value_t kind)
{
    if (kind == json::value_t::string) {
        std::vector<std::string> texts;
        for (const json &element : array)
            texts.push_back(utf8(element.get<std::string>()));
        return writeTexts(object, name, texts);
    }
    if (kind == json::value_t::boolean) {
        std::vector<signed char> values;
        for (const json &element : array)
            values.push_back(element.get<bool>() ? 1 : 0);
        hid_t type = booleanType();
        bool written = writeAttribute(object, name, type, values.size(), values.data());
        H5Tclose(type);
        return written;
    }
    bool whole = true;
    for (const json &element : array)
        whole = whole && element.is_number_integer();
    if (whole) {
        std::vector<long long> values;
        for (const json &element : array)
            values.push_back(element.get<long long>());
        return writeAttribute(object, name, H5T_NATIVE_LLONG, values.size(), values.data());
    }
    std::vector<double> values;
    for (const json &element : array)
        values.push_back(element.get<double>());
    return writeAttribute(object, name, H5T_NATIVE_DOUBLE, values.size(), values.data());
}

// One value of the metadata under `name`: a scalar as an attribute, an object's members as
// NAME.MEMBER, an array of strings or numbers as an array attribute. Arrays of objects (the
// channels, the ports, the clock anchors) are in the JSON text only.
bool writeMember(hid_t object, const std::string &name, const json &value)
{
    json::value_t kind;
    switch (value.type()) {
    case json::value_t::object:
        for (auto member = value.begin(); member != value.end(); ++member)
            if (!writeMember(object, name + "." + member.key(), member.value()))
                return false;
        return true;
    case json::value_t::array:
        return !isPlainArray(value, &kind) || writeArray(object, name, value, kind);
    case json::value_t::string:
        return writeText(object, name, utf8(value.get<std::string>()));
    case json::value_t::boolean: {
        signed char truth = value.get<bool>() ? 1 : 0;
        hid_t type = booleanType();
        bool written = writeAttribute(object, name, type, 0, &truth);
        H5Tclose(type);
        return written;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
        long long number = value.get<long long>();
        return writeAttribute(object, name, H5T_NATIVE_LLONG, 0, &number);
    }
    case json::value_t::number_float: {
        double number = value.get<double>();
        return writeAttribute(object, name, H5T_NATIVE_DOUBLE, 0, &number);
    }
    default:
        return true; // null: nothing to say
    }
}

herr_t collectName(hid_t, const char *name, const H5A_info_t *, void *names)
{
    static_cast<std::vector<std::string> *>(names)->push_back(name);
    return 0;
}

// The recording's metadata as the file's attributes, in place of any before: the whole as
// JSON text in "metadata", and each member as writeMember makes it ("board.serial").
bool writeMetadata(hid_t file, const json &metadata)
{
    std::vector<std::string> old;
    if (H5Aiterate2(file, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collectName, &old) < 0)
        return false;
    for (const std::string &name : old)
        if (H5Adelete(file, name.c_str()) < 0)
            return false;
    if (!writeText(file, "metadata", metadata.dump(-1, ' ', false, json::error_handler_t::replace)))
        return false;
    for (auto member = metadata.begin(); member != metadata.end(); ++member)
        if (!writeMember(file, member.key(), member.value()))
            return false;
    return true;
}

// An empty dataset of `width` values per row (0: one value, a 1-D dataset) that grows by
// rows, in chunks of `rows` rows.
hid_t createColumn(hid_t file, const char *name, hid_t type, hsize_t width, hsize_t rows)
{
    int rank = width == 0 ? 1 : 2;
    hsize_t size[2] = {0, width};
    hsize_t limit[2] = {H5S_UNLIMITED, width};
    hsize_t chunk[2] = {rows, width};
    hid_t space = H5Screate_simple(rank, size, limit);
    hid_t creation = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(creation, rank, chunk);
    // Room for the chunk being filled and the one before, filled ones evicted first.
    size_t chunkBytes = rows * (width == 0 ? 1 : width) * H5Tget_size(type);
    size_t cacheBytes = 2 * chunkBytes > (1u << 20) ? 2 * chunkBytes : (1u << 20);
    hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
    H5Pset_chunk_cache(access, 521, cacheBytes, 1.0);
    hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, creation, access);
    H5Pclose(access);
    H5Pclose(creation);
    H5Sclose(space);
    return dataset;
}

// The columns' attributes: units and what each holds.
bool describeColumns(const Hdf5Output &h5)
{
    const hid_t *d = h5.datasets;
    unsigned late = KESTROVA_SAMPLE_LATE;
    unsigned afterGap = KESTROVA_SAMPLE_AFTER_GAP;
    bool described =
        writeText(d[TIME], "units", "s") &&
        writeText(d[TIME], "description",
                  "when the scan's first transfer started, seconds since slot 0") &&
        writeText(d[END], "units", "s") &&
        writeText(d[END], "description",
                  "when the scan's last transfer ended, seconds since slot 0") &&
        writeText(d[SCAN], "description", "the scan's slot: due at scan / rate seconds") &&
        writeText(d[FLAGS], "description", "late | after_gap") &&
        writeAttribute(d[FLAGS], "late", H5T_NATIVE_UINT, 0, &late) &&
        writeAttribute(d[FLAGS], "after_gap", H5T_NATIVE_UINT, 0, &afterGap);
    const RecordLayout &layout = h5.layout;
    if (described && d[ANALOG] != H5I_INVALID_HID) {
        std::vector<long long> channels;
        std::vector<std::string> columns, units;
        std::vector<double> gains, offsets;
        for (int i = 0; i < layout.channelCount; i++) {
            int channel = layout.channels[i];
            const ChannelScale &scale = layout.scales[channel];
            channels.push_back(channel);
            columns.push_back("a" + std::to_string(channel));
            units.push_back(scale.scaled ? scale.unit : "count");
            gains.push_back(scale.scaled ? scale.gain : 1);
            offsets.push_back(scale.scaled ? scale.offset : 0);
        }
        described =
            writeText(d[ANALOG], "description",
                      h5.scaled ? "per channel: raw x gain + offset, in units"
                                : "per channel: the raw count, 0-255") &&
            writeAttribute(d[ANALOG], "channels", H5T_NATIVE_LLONG, channels.size(),
                           channels.data()) &&
            writeTexts(d[ANALOG], "columns", columns) && writeTexts(d[ANALOG], "units", units) &&
            writeAttribute(d[ANALOG], "gain", H5T_NATIVE_DOUBLE, gains.size(), gains.data()) &&
            writeAttribute(d[ANALOG], "offset", H5T_NATIVE_DOUBLE, offsets.size(), offsets.data());
    }
    if (described && d[PORTS] != H5I_INVALID_HID) {
        std::vector<std::string> ports;
        ports.reserve(static_cast<size_t>(layout.portCount));
        for (int i = 0; i < layout.portCount; i++)
            ports.push_back(std::string(1, static_cast<char>('A' + layout.ports[i])));
        described = writeTexts(d[PORTS], "ports", ports) &&
                    writeText(d[PORTS], "description", "per port: its 8 bits, 0-255");
    }
    return described;
}

// Makes one column: its dataset, and what a block of it is in memory.
bool addColumn(Hdf5Output *h5, Column column, const char *name, hid_t fileType, hid_t memoryType,
               hsize_t width, hsize_t rows)
{
    h5->widths[column] = width;
    h5->memoryTypes[column] = memoryType;
    h5->datasets[column] = createColumn(h5->file, name, fileType, width, rows);
    return h5->datasets[column] >= 0;
}

bool createColumns(Hdf5Output *h5, double rate)
{
    const RecordLayout &layout = h5->layout;
    hsize_t rows = chunkRows(rate);
    bool made = addColumn(h5, TIME, "time_s", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 0, rows) &&
                addColumn(h5, END, "end_s", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 0, rows) &&
                addColumn(h5, FLAGS, "flags", H5T_STD_U32LE, H5T_NATIVE_UINT, 0, rows) &&
                addColumn(h5, SCAN, "scan", H5T_STD_I64LE, H5T_NATIVE_LLONG, 0, rows);
    if (made && layout.channelCount > 0)
        made = h5->scaled ? addColumn(h5, ANALOG, "analog", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                                      static_cast<hsize_t>(layout.channelCount), rows)
                          : addColumn(h5, ANALOG, "analog", H5T_STD_U8LE, H5T_NATIVE_UCHAR,
                                      static_cast<hsize_t>(layout.channelCount), rows);
    if (made && layout.portCount > 0)
        made = addColumn(h5, PORTS, "ports", H5T_STD_U8LE, H5T_NATIVE_UCHAR,
                         static_cast<hsize_t>(layout.portCount), rows);
    return made && describeColumns(*h5);
}

// Closes the datasets and the file; false when the file's last flush failed.
bool closeObjects(Hdf5Output *h5)
{
    for (hid_t &dataset : h5->datasets) {
        if (dataset != H5I_INVALID_HID)
            H5Dclose(dataset);
        dataset = H5I_INVALID_HID;
    }
    bool closed = h5->file == H5I_INVALID_HID || H5Fclose(h5->file) >= 0;
    h5->file = H5I_INVALID_HID;
    return closed;
}

// The file is made under this name and renamed to its own once it is a SWMR file: a reader
// (or a recorder killed) never finds a file at `path` that h5py cannot open. Only a regular
// file is replaced so; anything else there (a link, a device) is written in place.
std::string makingName(const std::string &path)
{
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return path;
    return path + ".part";
}

// Once, before the library's first call: its failures are reported as errno, not printed,
// and it closes no file at the process's exit (see closeHdf5).
void quietLibrary()
{
    static bool quiet = false;
    if (quiet)
        return;
    quiet = true;
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

void *openHdf5(const OutputTarget &target, int *error)
{
    quietLibrary();
    Hdf5Output *h5 = new Hdf5Output{};
    h5->path = target.path;
    h5->layout = *target.layout;
    h5->scaled = anyScaled(h5->layout);
    for (hid_t &dataset : h5->datasets)
        dataset = H5I_INVALID_HID;
    std::string making = makingName(h5->path);
    errno = 0;
    hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST); // as SWMR needs
    h5->file = H5Fcreate(making.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
    H5Pclose(access);
    bool made = h5->file >= 0 && createColumns(h5, target.rate) &&
                writeMetadata(h5->file, *target.metadata) && H5Fstart_swmr_write(h5->file) >= 0;
    if (made && making != h5->path && rename(making.c_str(), h5->path.c_str()) != 0)
        made = false;
    if (!made) {
        *error = failure();
        closeObjects(h5);
        if (making != h5->path)
            unlink(making.c_str());
        delete h5;
        return nullptr;
    }
    hsize_t size = 0;
    H5Fget_filesize(h5->file, &size);
    h5->status.bytes = size;
    return h5;
}

// Appends `count` rows of `width` values (0: one) from `data` to a dataset that holds `rows`.
bool appendRows(hid_t dataset, hid_t memoryType, hsize_t rows, hsize_t count, hsize_t width,
                const void *data)
{
    int rank = width == 0 ? 1 : 2;
    hsize_t size[2] = {rows + count, width};
    hsize_t start[2] = {rows, 0};
    hsize_t block[2] = {count, width};
    if (H5Dset_extent(dataset, size) < 0)
        return false;
    hid_t fileSpace = H5Dget_space(dataset);
    if (fileSpace < 0)
        return false;
    hid_t memorySpace = H5Screate_simple(rank, block, nullptr);
    bool written =
        memorySpace >= 0 &&
        H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, block, nullptr) >= 0 &&
        H5Dwrite(dataset, memoryType, memorySpace, fileSpace, H5P_DEFAULT, data) >= 0;
    if (memorySpace >= 0)
        H5Sclose(memorySpace);
    H5Sclose(fileSpace);
    return written;
}

// Fills the block's columns from the samples.
void fillColumns(Hdf5Output *h5, const kestrova_scan_sample *samples, int count)
{
    const RecordLayout &layout = h5->layout;
    size_t n = static_cast<size_t>(count);
    h5->times.resize(n);
    h5->ends.resize(n);
    h5->slots.resize(n);
    h5->flags.resize(n);
    h5->values.resize(h5->scaled ? n * static_cast<size_t>(layout.channelCount) : 0);
    h5->counts.resize(h5->scaled ? 0 : n * static_cast<size_t>(layout.channelCount));
    h5->ports.resize(n * static_cast<size_t>(layout.portCount));
    for (size_t row = 0; row < n; row++) {
        const kestrova_scan_sample &sample = samples[row];
        h5->times[row] = static_cast<double>(sample.time_ns) / 1e9;
        h5->ends[row] = static_cast<double>(sample.end_ns) / 1e9;
        h5->slots[row] = sample.slot;
        h5->flags[row] = sample.flags;
        for (int i = 0; i < layout.channelCount; i++) {
            int channel = layout.channels[i];
            size_t at = row * static_cast<size_t>(layout.channelCount) + static_cast<size_t>(i);
            if (h5->scaled)
                h5->values[at] = analogValue(layout, channel, sample.analog[channel]);
            else
                h5->counts[at] = sample.analog[channel];
        }
        for (int i = 0; i < layout.portCount; i++)
            h5->ports[row * static_cast<size_t>(layout.portCount) + static_cast<size_t>(i)] =
                sample.ports[layout.ports[i]];
    }
}

// The block's values of one column.
const void *columnData(const Hdf5Output &h5, Column column)
{
    switch (column) {
    case TIME:
        return h5.times.data();
    case END:
        return h5.ends.data();
    case FLAGS:
        return h5.flags.data();
    case ANALOG:
        return h5.scaled ? static_cast<const void *>(h5.values.data()) : h5.counts.data();
    case PORTS:
        return h5.ports.data();
    default:
        return h5.slots.data();
    }
}

// Appends the filled block to one column and flushes that column.
bool appendColumn(Hdf5Output *h5, Column column, hsize_t count)
{
    hid_t dataset = h5->datasets[column];
    return dataset == H5I_INVALID_HID ||
           (appendRows(dataset, h5->memoryTypes[column], static_cast<hsize_t>(h5->rows), count,
                       h5->widths[column], columnData(*h5, column)) &&
            H5Dflush(dataset) >= 0);
}

Written writeHdf5(void *state, const kestrova_scan_sample *samples, int count)
{
    Hdf5Output *h5 = static_cast<Hdf5Output *>(state);
    if (h5->status.error != 0)
        return Written::Failed;
    if (count == 0)
        return Written::Ok;
    fillColumns(h5, samples, count);
    errno = 0;
    for (int column = 0; column < COLUMNS; column++)
        if (!appendColumn(h5, static_cast<Column>(column), static_cast<hsize_t>(count))) {
            h5->status.error = failure();
            return Written::Failed;
        }
    h5->rows += count;
    h5->status.scansKept += count;
    for (int i = 0; i < count; i++)
        if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
            h5->status.gapsKept++;
    hsize_t size = 0;
    if (H5Fget_filesize(h5->file, &size) >= 0)
        h5->status.bytes = size;
    return Written::Ok;
}

OutputStatus hdf5Status(const void *state)
{
    return static_cast<const Hdf5Output *>(state)->status;
}

// The completed metadata in place of the open's: a SWMR writer may add no attributes, so the
// file is closed and opened again for them. File locking is off for that: a reader that still
// has the file open holds a lock, and would otherwise keep the metadata of the open in it.
bool rewriteMetadata(const std::string &path, const json &metadata)
{
    errno = 0;
    hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    H5Pset_file_locking(access, false, true);
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, access);
    H5Pclose(access);
    if (file < 0)
        return false;
    bool written = writeMetadata(file, metadata);
    return H5Fclose(file) >= 0 && written;
}

// Closes the file with the completed metadata. A file whose write failed is left as its last
// flush left it: its handle stays open and the library never closes it (H5dont_atexit), as a
// close would flush what the failed write left in its caches, some of which may reach the disk
// (the file's header, the sizes of the datasets) without the rows they describe.
OutputStatus closeHdf5(void *state, const json &metadata, std::string *)
{
    Hdf5Output *h5 = static_cast<Hdf5Output *>(state);
    errno = 0;
    if (h5->status.error == 0 && !closeObjects(h5))
        h5->status.error = failure();
    if (h5->status.error == 0 && !rewriteMetadata(h5->path, metadata))
        h5->status.error = failure();
    struct stat file;
    if (stat(h5->path.c_str(), &file) == 0)
        h5->status.bytes = static_cast<uint64_t>(file.st_size);
    OutputStatus status = h5->status;
    delete h5;
    return status;
}

} // namespace

extern const OutputModule hdf5Output = {
    "h5",
    ".h5",
    "HDF5 file",
    OUTPUT_BINARY | OUTPUT_OWN_METADATA | OUTPUT_FILE_ONLY,
    openHdf5,
    writeHdf5,
    closeHdf5,
    hdf5Status,
    "an HDF5 file is binary",
    nullptr,
    nullptr,
};
