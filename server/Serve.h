// Answering requests for datasets, independent of any transport: the
// descriptions (DDS, DAS, DDX), the data response and a CSV listing of the
// selected values, each for a constraint expression, written onto a stream;
// and, on the client side, reading a data response back.
//
// A request works on its own Dataset (a fresh copy from its source) and its
// own ConstraintEvaluator, so requests on different threads share nothing
// mutable. The library's alarm time-out is never armed here; a deadline in
// the Limits bounds a request instead.
#ifndef ZEZAVU_SERVER_SERVE_H
#define ZEZAVU_SERVER_SERVE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <zezavu.h>

#include "DatasetSource.h"

namespace zezavu_server {

// What a request asks for. Each kind has its output in outputs/ (its
// suffix, media type, download name and writer; outputs/Output.h). nc is a
// netCDF file of the selection, written by a FileFormat (FileOutput.h)
// rather than by Answer::write; json the declarations, attributes and
// values as one JSON document; png a picture of the selection (a map or a
// line).
enum class RequestKind { dds, das, ddx, data, csv, nc, json, png };

// The kind named by a URL suffix or command name: "dds", "das", "ddx",
// "dat" or "data", "csv", "nc", "json", "png". False when the word names none.
bool kind_from_name(const std::string& word, RequestKind& kind);
// The URL suffix of a kind: "dds", "das", "ddx", "dat", "csv", "nc", "json", "png".
const char* suffix_of(RequestKind kind);
// The media type of a response of this kind.
const char* content_type(RequestKind kind);

// The version a server announces and the protocol version it speaks.
std::string server_version();   // "zezavu/3.8.2"
std::string protocol_version();  // "2.0"

// Bounds on one request.
struct Limits {
    size_t max_ce = 64 * 1024;  // bytes of constraint expression
    // Past this instant the request fails with an error instead of going on.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Throws Error when the deadline has passed.
    void check_deadline() const;
};

// The limits of the request this thread answers, for the time the library
// runs a server function of it: functions are handed no limits, and one
// that reads a whole dataset (a mean over time) checks the deadline
// between the pieces it reads.
class FunctionLimits {
public:
    explicit FunctionLimits(const Limits& limits);
    ~FunctionLimits();
    FunctionLimits(const FunctionLimits&) = delete;
    FunctionLimits& operator=(const FunctionLimits&) = delete;
    // Throws Error as Limits::check_deadline does while one is in force on
    // this thread; does nothing otherwise.
    static void check_deadline();

private:
    const Limits* d_previous;
};

// A copy of a dataset read once, for one request: its variables (deep
// copies) and its global attributes, which the copy constructor of DDS
// leaves out; the copy creates variables through factory. Safe to call from
// several threads on the same pristine DDS.
std::unique_ptr<zezavu::DDS> copy_dds(const zezavu::DDS& pristine, zezavu::BaseTypeFactory* factory);
// The same with only the top-level variables whose names ce holds
// somewhere, as they are or %XX-escaped (all of them when ce has no
// projection): what any answer to ce needs, without copying the rest.
std::unique_ptr<zezavu::DDS> copy_dds_for(const zezavu::DDS& pristine, zezavu::BaseTypeFactory* factory,
                                          const std::string& ce);

// The DAS of a dataset: a container per variable (only those marked to send
// when constrained), nested containers for members that carry attributes,
// then the global attributes.
void das_of(zezavu::DDS& dds, bool constrained, zezavu::DAS& das);

// The error object to send for e: never an empty message or the code of an
// empty error. Internal errors go out without the source location and the
// support address, which are for the server's log only.
zezavu::Error sendable(const zezavu::Error& e);
// The HTTP status fitting an error: 400 for a malformed expression, 404 for
// an unknown dataset or variable, 403 for no authorisation, 500 otherwise.
// Answer raises every mistake in a request's expression (in a function's
// arguments too) as a malformed expression, so that only internal errors
// and failures of the data source are 500.
int http_status(const zezavu::Error& e);

// The value of a Content-Disposition header for a download: attachment with
// file_name as filename (only letters, digits and . _ - kept; others '_')
// and, when it had others, as the UTF-8 filename* too.
std::string content_disposition(const std::string& file_name);
// The value of a Warning header carrying text: `199 zezavu "text"`, the text
// on one line of printable ASCII (others '?'), quotes escaped.
std::string warning_header(const std::string& text);

// One request, prepared: the constraint parsed and applied, functions
// evaluated and the selection of variables other than sequences decided.
// Everything that can fail before any value is read fails in the
// constructor, so that it can still become an error object (with a fitting
// status); values are read by write(), a piece at a time where the source
// can (netCDF arrays), so a response of any size is written in bounded
// memory. write() may therefore fail for reasons of the data: a caller that
// must answer such failures with an error object holds back what write()
// gives until it is sure (answer() below buffers it all; the HTTP server
// holds back the first piece).
class Answer {
public:
    // Throws Error. ce may be empty (the whole dataset, unconstrained).
    Answer(Dataset dataset, RequestKind kind, const std::string& ce, const Limits& limits = Limits());
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    RequestKind kind() const { return d_kind; }
    const Dataset& dataset() const { return d_dataset; }
    // True when write() still reads values, so that it can fail part-way
    // for reasons of the data.
    bool reads_while_writing() const { return d_late_reads; }

    // The name to save the response under: the dataset (without its file
    // extension), the variables it sends and, for a constrained request, a
    // short digest of the expression, so that two subsets of one variable are
    // two files; then the suffix of the kind ("sst_sst_1a2b3c4d.csv").
    std::string file_name() const;
    // Warnings for the person who sent the request: selection words that
    // name no variable yet look like a field path, and String columns
    // compared with numbers. Each a line of plain text; none most often.
    const std::vector<std::string>& warnings() const { return d_warnings; }
    // What a data-like request (data, csv, nc, json) selected, for the
    // writers of other formats: the DDS whose variables marked to send
    // are the selection (or, after a function call, the DDS that declares
    // only the variable the function made, which is then sent whatever
    // its mark), and the evaluator that holds the selection clauses.
    zezavu::DDS& selection() const { return d_made ? *d_made : *d_dataset.dds; }
    bool function_result() const { return d_made != nullptr; }
    zezavu::ConstraintEvaluator& evaluator() { return *d_eval; }
    const Limits& limits() const { return d_limits; }
    // The constraint expression as given ("" for none).
    const std::string& expression() const { return d_ce; }
    // True when the request asked for the numbers as stored (a last clause
    // values=stored, for the kinds that write physical values otherwise).
    bool stored_values() const { return d_stored; }
    // The clauses of the kind's own that came after the expression (a
    // picture's size= and palette=), as the kind's Output took them.
    const std::string& output_options() const { return d_options; }
    // What goes before any value: a description's whole text, or a data
    // response's declarations and its "Data:" line.
    const std::string& head() const { return d_head; }

    // Writes the response onto out. Throws Error when reading a value or
    // writing fails; what was written by then is a cut-short response. An
    // nc answer is written by a FileFormat instead: here it throws.
    void write(std::ostream& out);

    // The bytes write() will write, when they are known before any value
    // is read: a data response whose variables are numbers (scalars,
    // arrays, grids and structures of them). False for strings, sequences,
    // CSV and descriptions.
    bool length(uint64_t& bytes) const;

private:
    void prepare_data();
    // Runs the function call of the expression into d_result and d_made.
    void make_function_result();

    Dataset d_dataset;
    RequestKind d_kind;
    bool d_constrained;
    bool d_late_reads = false;
    bool d_stored = false;
    Limits d_limits;
    std::unique_ptr<zezavu::ConstraintEvaluator> d_eval;
    std::unique_ptr<zezavu::BaseType> d_result;  // what a function call made
    std::unique_ptr<zezavu::DDS> d_made;         // the DDS that declares d_result
    std::string d_head;                           // descriptions, or declarations and "Data:"
    std::string d_ce;
    std::string d_options;
    std::vector<std::string> d_warnings;
};

// Answers a request in full onto out: the response, or, when anything
// fails, the error object alone (nothing of the failed response). Returns
// false, with the error in *failure when given, when it wrote an error
// object. A data response of numbers (whose length the shapes tell) goes
// straight to out after its first MiB, which is held back: a failure after
// that (a read error deep in a large file) leaves the response cut short,
// which every reader refuses, and returns false with the error. Any other
// data or CSV response is buffered in a temporary file meanwhile.
bool answer(Dataset dataset, RequestKind kind, const std::string& ce, std::ostream& out,
            zezavu::Error* failure = nullptr, const Limits& limits = Limits());
bool answer(const DatasetSource& source, const std::string& name, RequestKind kind, const std::string& ce,
            std::ostream& out, zezavu::Error* failure = nullptr, const Limits& limits = Limits());
// The same onto a FILE (not closed, flushed).
bool answer(const DatasetSource& source, const std::string& name, RequestKind kind, const std::string& ce,
            FILE* out, zezavu::Error* failure = nullptr, const Limits& limits = Limits());

// An output stream buffer over a FILE (not owned). Write failures show as
// the stream's badbit.
class FileOutBuf : public std::streambuf {
public:
    explicit FileOutBuf(FILE* out) : d_out(out) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    FILE* d_out;
};

// Client side.

// The error object a server answered with instead of a response: its code
// and its message as the server meant it (quotes and escapes removed).
class ServerError : public zezavu::Error {
public:
    ServerError(zezavu::ErrorCode code, const std::string& message) : zezavu::Error(code, message) {}
};

// A decoded data response: the declarations with the values of every
// variable. The factory that made the variables lives as long as it.
struct DataResponse {
    std::unique_ptr<zezavu::BaseTypeFactory> factory;
    std::unique_ptr<zezavu::DataDDS> dds;
};

// Reads a data response (declarations, "Data:", values) to its end. Throws
// ServerError when the input is an error object, Error when it is not a
// data response, is cut short or goes on after the last value. version and
// protocol are what the server announced (for example in HTTP headers).
DataResponse read_data(FILE* in, const std::string& version = "", const std::string& protocol = "");
DataResponse read_data(std::istream& in, const std::string& version = "", const std::string& protocol = "");
// The same, handing each variable to each as soon as its values are read,
// so that a client can print a response while the rest still arrives.
DataResponse read_data(FILE* in, const std::function<void(zezavu::BaseType&)>& each, const std::string& version = "",
                       const std::string& protocol = "");

// Reads a data response as read_data does, printing each variable as its
// print_val(out, "", true) would, while the values arrive. Arrays of
// numbers (alone, or inside grids and structures) are read and printed a
// piece at a time, arrays of strings a string at a time, and not kept, so
// that memory stays bounded by a piece whatever their size; other
// variables are read whole, printed and kept. With out
// null the response is only checked. A response that fails part way has
// printed what came before the failure.
DataResponse print_data(FILE* in, FILE* out, const std::string& version = "", const std::string& protocol = "");

// Reads an error object's text; throws Error when it is not one.
ServerError read_error(const std::string& text);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_SERVE_H
