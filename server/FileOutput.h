// Outputs written as a whole file before they are sent (netCDF): the format
// writes a prepared answer into a file of its own, which the server then
// sends with its length. The format lives where its library is linked (the
// netCDF writer in the sources library); the server sees this interface.
#ifndef ZEZAVU_SERVER_FILEOUTPUT_H
#define ZEZAVU_SERVER_FILEOUTPUT_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace zezavu_server {

class Answer;

// How a file is written, from the request. In a query the options follow
// the constraint expression as clauses of their own:
// "sst[0:3]&format=nc3&deflate=4".
struct FileOptions {
    // automatic: the most widely read format that holds the selection, a
    // classic file when its types, strings and sizes fit one, else
    // netCDF-4 (NetcdfWriter.h says which). nc3: a 64-bit offset classic
    // file; cdf5: a 64-bit data classic file; nc4: netCDF-4.
    enum class Format { automatic, nc4, nc3, cdf5 } format = Format::automatic;
    int deflate = 0;  // 0 (none, the default) to 9
    // What asked for the file ("sst.nc?sst[0]", or a command), for the
    // first line of its history attribute: "YYYY-MM-DDThh:mm:ssZ zezavu
    // VERSION: REQUEST", then the source's history. None when empty.
    std::string request;
};

// Takes the option clauses (format=nc4|nc3|cdf5, deflate=0..9) off the end of a
// query, leaving the constraint expression in ce. Throws zezavu::Error
// (malformed_expression) for an option with a value it does not know.
void split_file_options(const std::string& query, std::string& ce, FileOptions& options);

// A file written onto a stream as it is made, of a length known before
// its first byte.
class FileStream {
public:
    virtual ~FileStream() = default;
    virtual uint64_t length() const = 0;
    // Writes what comes before any value is read (a classic file's header)
    // onto out, so that it can go out at once.
    virtual void write_header(std::ostream&) {}
    // Writes the rest, reading values as it goes. Throws zezavu::Error.
    virtual void write_values(std::ostream& out) = 0;
};

class FileFormat {
public:
    virtual ~FileFormat() = default;

    // The bytes the file will take, at most give or take its header, known
    // from the constrained shape before any value is read (sequences count
    // as empty: their rows are not known until read).
    virtual uint64_t size_of(Answer& answer, const FileOptions& options) const = 0;
    // Reads the values of the answer and writes them into a new file at
    // path. Throws zezavu::Error; the caller removes the file.
    virtual void write(Answer& answer, const FileOptions& options, const std::string& path) const = 0;
    // The file as a stream, without a file of its own; null when it can
    // only be written into one (write()). The stream reads the answer's
    // values, so the answer outlives it. Throws zezavu::Error.
    virtual std::unique_ptr<FileStream> stream(Answer& answer, const FileOptions& options) const;
    // The length of the file stream() gives, when it is known without
    // reading a value (a HEAD answers with it); false when it is not.
    virtual bool streamed_length(Answer& answer, const FileOptions& options, uint64_t& length) const;
};

// The folder temporary files go into when none is named: $TMPDIR, or /tmp.
std::string temporary_parent();

// The temporary files of one server, written before they are sent: a
// folder of its own, zezavu-serve-PID-XXXXXX under the temporary folder,
// locked (flock) while it lives, and a budget of the bytes its files may
// take at once. Making one first removes the folders of servers that are
// gone (a crash mid-write leaves its file behind).
class TemporaryFiles {
public:
    class Reservation;

    // limit: the bytes reserved at once; 0 takes half the space free in
    // parent now (default_temporary_budget). Never throws: a folder that
    // cannot be made is tried again by folder().
    explicit TemporaryFiles(uint64_t limit, const std::string& parent = temporary_parent());
    // Removes the folder; its files are gone already (each Reservation and
    // TemporaryPath outlives none of this).
    ~TemporaryFiles();
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;

    uint64_t limit() const { return d_limit; }
    // The bytes reserved now.
    uint64_t reserved() const;
    // Reserves bytes into r (which gives back what it held before); false,
    // with r left empty, when they do not fit beside those reserved now.
    bool reserve(uint64_t bytes, Reservation& r);
    // The server's own folder. Throws zezavu::Error when it cannot be made.
    std::string folder();
    // Why a file of bytes (as FileFormat::size_of reckons it) cannot be
    // written now, or "" when it can: the folder has less free, or the
    // process may write no file that large (ulimit -f). Checked before
    // writing, as a write that fails half-way is costlier, and netCDF-4's
    // own cleanup after one is not to be trusted.
    std::string no_room_for(uint64_t bytes);
    // Why writing the file at path failed for want of room, or "" when that
    // is not why: err (errno after the failure) is ENOSPC, EDQUOT or EFBIG,
    // the folder has less than 1 MiB free or less than the file still
    // needed of expected bytes, or the file reached the process's file
    // size limit (or expected passes it).
    std::string out_of_space(const std::string& path, int err, uint64_t expected) const;

    // Bytes of the budget, given back when this goes.
    class Reservation {
    public:
        Reservation() = default;
        ~Reservation() { release(); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        uint64_t bytes() const { return d_bytes; }
        // Holds bytes from now on, more or less than before: the file is
        // written and its true size known. May pass the limit.
        void resize(uint64_t bytes);
        void release();

    private:
        friend class TemporaryFiles;
        TemporaryFiles* d_owner = nullptr;
        uint64_t d_bytes = 0;
    };

private:
    uint64_t d_limit;
    std::string d_parent;
    mutable std::mutex d_mutex;  // guards what follows
    uint64_t d_reserved = 0;
    std::string d_folder;  // "" until made
    int d_lock = -1;       // the folder, open and flock-ed
};

// The bytes to reserve for a file that FileFormat::size_of puts at size:
// that is the values and a header of about 4 KiB, while a dataset's
// attributes, HDF5's superblock and object headers and the chunk index of
// netCDF-4 add more. 1 MiB and 1/64 of the values cover them with room to
// spare (the chunk index takes well under 1 %); the reservation is set to
// the true size once the file is written.
uint64_t reserve_for(uint64_t size);

// Half the bytes free to an unprivileged user in dir (statvfs), the default
// budget of TemporaryFiles; free is set to all of them. 1 GiB, with free 0,
// when dir cannot be looked at.
uint64_t default_temporary_budget(const std::string& dir, uint64_t& free);

// Removes, under parent, each folder zezavu-serve-PID-XXXXXX of this user
// that no server holds: not locked, and PID no running process (or this
// one, whose own folders are locked). Only the plain files in it are
// removed, and the folder then if it is empty: nothing that is not provably
// one of ours. Returns the number of folders removed.
size_t remove_temporary_leftovers(const std::string& parent);

// A file that does not exist yet in a temporary folder, removed when this
// goes, whatever happened to it. The netCDF library insists on a path to
// create its files under (nc_create), so an unnamed O_TMPFILE file cannot
// serve: the name lives in the server's own folder instead, where a crash
// leaves it to be removed at the next start.
class TemporaryPath {
public:
    // In the temporary folder ($TMPDIR or /tmp). Throws zezavu::Error when
    // no name can be made.
    explicit TemporaryPath(const std::string& suffix);
    // In folder.
    TemporaryPath(const std::string& folder, const std::string& suffix);
    ~TemporaryPath();
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    const std::string& path() const { return d_path; }
    // Empties the file: a writer that failed may hold it open for good
    // (netCDF-4 does after a failed write), and its bytes would stay taken
    // until the process ends, its name gone or not.
    void discard();

private:
    std::string d_path;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_FILEOUTPUT_H
