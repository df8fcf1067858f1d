// Outputs written as a whole file before they are sent (netCDF): the format
// writes a prepared answer into a file of its own, which the server then
// sends with its length. The format lives where its library is linked (the
// netCDF writer in the sources library); the server sees this interface.
#ifndef ZEZAVU_SERVER_FILEOUTPUT_H
#define ZEZAVU_SERVER_FILEOUTPUT_H

#include <cstdint>
#include <string>

namespace zezavu_server {

class Answer;

// How a file is written, from the request. In a query the options follow
// the constraint expression as clauses of their own:
// "sst[0:3]&format=nc3&deflate=4".
struct FileOptions {
    enum class Format { nc4, nc3 } format = Format::nc4;
    int deflate = 0;  // 0 (none, the default) to 9
};

// Takes the option clauses (format=nc4|nc3, deflate=0..9) off the end of a
// query, leaving the constraint expression in ce. Throws zezavu::Error
// (malformed_expression) for an option with a value it does not know.
void split_file_options(const std::string& query, std::string& ce, FileOptions& options);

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
};

// A file that does not exist yet in the temporary folder ($TMPDIR or /tmp),
// removed when this goes, whatever happened to it.
class TemporaryPath {
public:
    // Throws zezavu::Error when no name can be made.
    explicit TemporaryPath(const std::string& suffix);
    ~TemporaryPath();
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    const std::string& path() const { return d_path; }

private:
    std::string d_path;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_FILEOUTPUT_H
