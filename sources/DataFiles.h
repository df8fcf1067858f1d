// Datasets read from data files: netCDF files (classic, 64-bit offset,
// 64-bit data and netCDF-4) and CSV tables, each with an optional sidecar
// FILE.das whose attributes add to or replace the file's own. A FileSource
// serves files named one by one, a FolderSource every data file below some
// folders.
//
// How a netCDF file becomes a dataset:
// - each variable becomes an Array with the names of its dimensions, a
//   0-d variable a scalar, and a variable whose every dimension has a
//   coordinate variable (a 1-d numeric variable named as its dimension) a
//   Grid with those maps; the coordinate variables are Arrays as well;
// - a char variable is a String (its last dimension is the string length),
//   or an Array of String over its other dimensions; netCDF-4 strings are
//   Strings;
// - the numeric types map to the NEV2 type that holds every value: byte
//   (signed) to Int16, ubyte to Byte, short, ushort, int, uint, float and
//   double to Int16, UInt16, Int32, UInt32, Float32, Float64; int64 and
//   uint64 to Float64, with the attribute zezavu_original_type naming the
//   file's type, and a read that meets a value a Float64 cannot hold exactly
//   fails with an error instead of sending a rounded number;
// - a netCDF-4 group is a Structure of its variables and groups, with the
//   group's attributes as its own; global attributes are the NC_GLOBAL
//   container; each variable's attributes are its own (a grid's maps carry
//   those of their coordinate variables, so geographic functions find their
//   units);
// - a name (of a variable, dimension or group) holding a percent sign and
//   two hex digits is served with an underscore for that percent sign
//   ("a%41" as "a_41"), as a client decodes names once more than the
//   declarations encode them and would read another name it could not ask
//   for; the attribute zezavu_original_name keeps the file's name (an
//   attribute's name is served so too);
// - an enumeration variable (a netCDF-4 enum, a QC flag over ubyte say) is
//   served as its base integer type, as above, with the CF attributes
//   flag_values (its members' values, in that type) and flag_meanings (their
//   names, blank-separated, a blank in a name as "_"), and the String
//   zezavu_enum_type naming the enum type; its _FillValue is a number too;
// - a variable of a type NEV2 has no form for (compound, opaque,
//   variable-length) or with more elements than one array can hold is left
//   out, and the String attribute zezavu_unserved of NC_GLOBAL (or of its
//   group) says which and why.
// Values are read when asked for, only the hyperslab a constraint selects,
// with its strides, and exactly as stored (fill values included).
//
// How a CSV file becomes a dataset: one Sequence named after the file (its
// name without the extension) with a member per field of the first line
// (the header), named by the field decoded as every name is (%XX escapes);
// a field that is empty or could not travel in the DDS text back to the
// same name (a NUL byte, a percent sign and two hex digits left after
// decoding) names its column column_N; a name is cut to the 255
// characters a client reads, and equal names get _2, _3 within them. Fields follow RFC 4180 (quotes, separators and line breaks
// inside quoted fields); a UTF-8 byte-order mark is dropped. A column whose
// every non-empty field is a 32-bit integer is an Int32, else one whose
// every non-empty field is a number is a Float64, else one whose every
// non-empty field is an ISO 8601 date or date and time ("2023-01-05",
// "2023-01-05T12:00:00Z", "2023-01-05 12:00", with or without Z or an
// offset; no zone is UTC) is a CF time coordinate: Float64 seconds since
// 1970-01-01T00:00:00Z in UTC with units, standard_name "time" and calendar
// "standard" (the text is not kept); else a String. An empty
// field of a Float64 column reads as NaN, of an Int32 column as
// -2147483648; such columns carry that value as their _FillValue (a column
// that holds -2147483648 itself and has empty fields becomes Float64). A
// file whose fields cannot be parsed, or a row whose field count differs
// from the header's, makes the whole file an error naming its line. The
// types are found by reading the whole file once; the result is kept for
// as long as the file's size and modification time stay the same.
//
// The netCDF library is not safe to call from several threads at once, so
// every call into it here holds one process-wide lock. Datasets of one
// netCDF-4 file that live at the same time share one open handle of it
// (HDF5 fails reading through a second handle once the first is closed).
#ifndef ZEZAVU_SOURCES_DATAFILES_H
#define ZEZAVU_SOURCES_DATAFILES_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DatasetSource.h"
#include "OpenBeneath.h"

namespace zezavu_server {

struct NcmlInput;
class KeptTags;

enum class FileKind { none, netcdf, csv, ncml };

// The kind of data file path names, by its extension (.nc, .nc4, .cdf,
// .netcdf; .csv; .ncml, in any case, but not a folder's _folder.ncml); none
// for every other file.
FileKind data_file_kind(const std::string& path);

// The dataset in the file at path, named name. Errors are zezavu::Error
// with cannot_read_file and a message that names the dataset, never the
// path.
// With fd >= 0 the file is the one fd has open (opened and checked by the
// caller), read through it and never looked up by path: path then only
// says where it was, for the pread path's later opens, which read only if
// they find the same file (device and inode).
Dataset open_netcdf(const std::string& path, const std::string& name, int fd = -1);

// A netCDF-4 file's first open is made in a child process (see
// netcdf/Probe.h); this starts, now, the small helper process that forks
// those children in place of this one. A program calls it at its start,
// before it holds data or runs threads; without it each first open forks
// the program itself.
void start_netcdf_probe_helper();
// With fd >= 0, as open_netcdf: the file fd has open, read through it (the
// dataset keeps a copy of fd), and the markers of absent values come from
// sidecar (a parsed FILE.das, or none), never from a file looked up by
// path. With fd < 0 the file at path and its path + ".das".
Dataset open_csv(const std::string& path, const std::string& name, int fd = -1, zezavu::DAS* sidecar = nullptr);

// Adds to the attributes of dds, or replaces them, those of the DAS text in
// the file at das_path: a container named as a variable goes to that
// variable (nested containers to its members, or nested tables), other
// containers to the dataset's own containers of the same name, values at
// the top level to the dataset's own attributes. An attribute already
// present is replaced as a whole.
void merge_sidecar_das(zezavu::DDS& dds, const std::string& das_path);
// The same for attributes already parsed.
void merge_sidecar_das(zezavu::DDS& dds, zezavu::DAS& das);

// What a sidecar says of variables the dataset does not have: each
// container of das that names no variable of dds (or, inside a variable's
// container, none of its members), as "attributes for 'PATH', which names
// no variable of the dataset (did you mean NAME?)", the hint when a name
// is close. The dataset's own containers (NC_GLOBAL and others ending in
// _GLOBAL, DODS_EXTRA) are not strays.
std::vector<std::string> sidecar_strays(zezavu::DDS& dds, zezavu::DAS& das);
// The name of names closest to name (by edits, a prefix counting as one),
// or "" when none is close enough to be what was meant.
std::string closest_name(const std::vector<std::string>& names, const std::string& name);

// The dataset in the data file at path, of the kind its extension says,
// with the attributes of path + ".das" when that file exists, and its
// validators (Last-Modified, ETag) from the files' times and sizes. An NcML
// file reads files inside roots only (by default its own folder).
// A file whose dataset is kept read gives a request with the constraint
// ce only the top-level variables ce names (see DatasetSource::open_for).
Dataset open_data_file(const std::string& path, const std::string& name,
                       const std::vector<std::string>& roots = {}, const std::string& ce = "");
// The same, with the data file and its sidecar opened through beneath at
// this moment (see OpenBeneath.h): a file that is not there, or that a link
// makes lead outside, is no_such_file; a sidecar that a link makes lead
// outside is cannot_read_file. For an NcML file, *inputs (when given)
// receives the files and folders the dataset was built from.
Dataset open_data_file(const std::string& path, const std::string& name, const std::vector<std::string>& roots,
                       const std::string& ce, const Beneath& beneath, std::vector<NcmlInput>* inputs = nullptr);
// The ETag open_data_file gives the file at path, from its size and time
// and those of its sidecar; "" when there is no such file, or when only
// reading it can tell (an NcML aggregation, whose members count too).
std::string data_file_etag(const std::string& path);

// Data files named one by one: each dataset is named after its file (the
// name without its folders).
class FileSource : public DatasetSource {
public:
    // Throws zezavu::Error when a path is not a data file of a known kind
    // or two have the same name.
    explicit FileSource(const std::vector<std::string>& paths);
    std::vector<std::string> names() const override;
    Dataset open(const std::string& name) const override;
    Dataset open_for(const std::string& name, const std::string& ce) const override;
    bool validator(const std::string& name, std::string& tag) const override;
    std::string file_of(const std::string& name) const override;
    int open_file(const std::string& name) const override;

private:
    std::vector<std::pair<std::string, std::string>> d_files;  // name, path
};

// How a FolderSource walks its folders.
struct FolderOptions {
    // A symbolic link to a file or folder outside the served folders is
    // followed only when this says so; links within them always are (each
    // folder walked once, so a link to a parent makes no loop). This holds
    // for every open of a file as well as for the walk.
    bool follow_links = false;
    // open() of a name not listed starts a walk of the folders (in the
    // background) at most this often: a client asking for names that are
    // not there cannot make the server walk a large folder on every
    // request.
    double rescan_seconds = 2;
};

// Every data file below some folders (hidden files and folders left out),
// named by its path relative to its folder ("sst.nc", "buoys/2024.csv"),
// with the defaults of the _folder.ncml files above it (see Ncml.h).
//
// A request never waits for a walk: open() finds the file of a name
// directly (each folder in order, the same rules as the walk) and opens it
// there and then, through Beneath (a file that a link makes lead outside
// the served folders is no such dataset unless follow_links says so).
// validator() and file_of() answer for a name not yet listed if its file is
// there.
//
// The listing is made by walks of the folders in a thread of the source's
// own, one at a time: names() starts one and waits for it a short while
// (kWalkWait), then answers with the last complete listing, so that files
// added, changed or removed are seen by the next catalogue request unless
// the walk takes long. Only the very first names() waits for its walk
// whatever it takes. A walk reads again only the folders whose time
// changed, stats the files of the others, and opens only files new or
// changed (in size or time, or their sidecar's or folder defaults'); an
// NcML file also when one of its members or scanned folders changed. A
// file is listed only once it has been opened successfully; one that
// cannot be opened is reported to the log (once for each change of the
// file) and listed by failing().
// When two folders hold the same relative name, the first folder's file is
// served.
class FolderSource : public DatasetSource {
public:
    using Log = std::function<void(const std::string&)>;
    // How long names() waits for the walk it started before it answers with
    // the last complete listing.
    static constexpr double kWalkWait = 1.5;

    // log receives one line per problem (from the walking thread); by
    // default it goes to stderr.
    explicit FolderSource(const std::vector<std::string>& folders, Log log = Log(),
                          const FolderOptions& options = FolderOptions());
    // Stops a walk under way and waits for its thread.
    ~FolderSource() override;
    FolderSource(const FolderSource&) = delete;
    FolderSource& operator=(const FolderSource&) = delete;

    std::vector<std::string> names() const override;
    Dataset open(const std::string& name) const override;
    Dataset open_for(const std::string& name, const std::string& ce) const override;
    // A name listed as failing has no validator; one not yet listed has one
    // when its file is there.
    bool validator(const std::string& name, std::string& tag) const override;
    // The path of a listed name that opens, or of a name not yet listed
    // whose file is there: cheap enough to ask on every request.
    std::string file_of(const std::string& name) const override;
    // The file of file_of(name), opened through Beneath.
    int open_file(const std::string& name) const override;
    // The walks started so far.
    unsigned long long rescans() const override { return d_rescans; }
    // How many times a folder's entries were read: a walk reads again only
    // the folders whose modification time changed.
    unsigned long long folder_reads() const { return d_folder_reads; }
    std::vector<std::pair<std::string, std::string>> failing() const override;

private:
    struct Listing;
    struct Walk;

    // Starts a walk in the source's thread, or asks for another after the
    // one under way (d_mutex held). Returns the number of the walk that
    // answers: one that starts after this call.
    unsigned long long start_walk() const;
    // One walk of the folders; publishes its listing (the caller counts it
    // finished).
    void walk() const;
    // The folder holding a file for name (the same rules as a walk), and
    // its path there; false when none does.
    bool find(const std::string& name, std::string& path, std::string& root) const;
    // Starts a walk for a name not listed, at most once per rescan_seconds;
    // with wait, waits for it a short while (kWalkWait).
    void notice_unlisted(const std::string& name, bool wait) const;

    std::vector<std::string> d_folders;
    Log d_log;
    FolderOptions d_options;
    Beneath d_beneath;
    mutable std::atomic<unsigned long long> d_rescans{0};
    mutable std::atomic<unsigned long long> d_folder_reads{0};
    mutable std::atomic<bool> d_stop{false};
    mutable std::mutex d_mutex;                    // guards what follows
    mutable std::condition_variable d_walked;      // a walk finished
    mutable std::shared_ptr<const Listing> d_listing;  // the last complete one
    mutable bool d_walking = false;
    mutable bool d_again = false;  // another walk after the one under way
    mutable unsigned long long d_started = 0, d_finished = 0;
    mutable std::chrono::steady_clock::time_point d_last_unknown{};
    mutable std::thread d_thread;
    // What the walks keep between them; touched only by the walk under way.
    std::unique_ptr<Walk> d_walk;
    // The validators of the files asked for.
    std::unique_ptr<KeptTags> d_tags;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_DATAFILES_H
