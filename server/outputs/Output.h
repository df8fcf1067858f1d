// One kind of response a request can ask for (.dds, .dat, .csv, .nc ...):
// what it is called, how it is sent, and how a prepared Answer becomes its
// bytes. Each kind is one file in this folder, registered by one line in
// Outputs.cc; Answer, answer() and the HTTP routes ask the registration
// for these facts instead of switching on the kind.
#ifndef ZEZAVU_SERVER_OUTPUT_H
#define ZEZAVU_SERVER_OUTPUT_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "Serve.h"

namespace zezavu_server {

class Output {
public:
    virtual ~Output() = default;

    // The URL suffix, which names the kind in URLs and commands ("dat").
    virtual const char* suffix() const = 0;
    // Whether word names this kind: its suffix, or another name it is
    // known by ("data" for the data response).
    virtual bool named(const std::string& word) const { return word == suffix(); }
    // The media type of a response.
    virtual const char* content_type() const = 0;
    // True for kinds that answer with values (data, csv, nc, json): the
    // dataset must have values, the expression is parsed even when empty
    // and the selection is prepared; false for the descriptions.
    virtual bool needs_values() const { return true; }
    // True when the dataset is opened with every variable whatever the
    // expression: a DAS and a DDX describe them all.
    virtual bool opens_whole() const { return false; }
    // True for streamed text a client that accepts gzip gets compressed
    // (the data response only when the server is told to).
    virtual bool compressible() const { return false; }
    // True for kinds written whole into a file by a FileFormat before they
    // are sent (the .nc): write() refuses them. The format itself comes with
    // the library that writes it (HttpServer's options, the nc command).
    virtual bool in_file() const { return false; }
    // True for kinds that write physical values (unpacked, times as text,
    // with units) unless a last clause values=stored asks for the numbers
    // as stored: Answer takes that clause off the expression.
    virtual bool physical() const { return false; }
    // True for kinds made whole in memory before they are sent (a picture):
    // kept, as the descriptions are, until the dataset changes.
    virtual bool kept() const { return false; }
    // Takes this kind's own last clauses (a picture's size=, palette=) off a
    // query before the expression is read, leaving the rest in ce and the
    // clauses, checked, in options. Throws zezavu::Error
    // (malformed_expression) for one it refuses.
    virtual void split_options(const std::string& query, std::string& ce, std::string& options) const;
    // The validator of a response from the dataset's (etag) and the query:
    // the dataset's, unless the kind's bytes depend on more than the
    // selection.
    virtual std::string etag(const std::string& dataset_etag, const std::string& query) const;

    // The name to save a response under. By default the dataset (without
    // its file extension), the variables it sends and, for a constrained
    // request, a short digest of the expression, then the suffix
    // ("sst_sst_1a2b3c4d.csv").
    virtual std::string download_name(const Answer& answer) const;
    // The text of a description, made while the request is prepared, so
    // that a failure still becomes an error object; described declares what
    // the request names. Kinds that need values leave it empty.
    virtual std::string describe(zezavu::DDS& described, bool constrained) const;
    // Writes the response onto out, reading values as it goes. Throws
    // zezavu::Error when a value cannot be read or the kind is in_file().
    virtual void write(Answer& answer, std::ostream& out) const = 0;
    // The bytes write() will write, when known before any value is read.
    virtual bool length(const Answer& answer, uint64_t& bytes) const;
};

// The outputs, each defined in the file of its name.
const Output& dds_output();
const Output& das_output();
const Output& ddx_output();
const Output& dat_output();
const Output& csv_output();
const Output& nc_output();
const Output& json_output();
const Output& png_output();

// The output of a kind (never null; one for every RequestKind).
const Output& output_of(RequestKind kind);
// Every output, in the order they are registered (what a dataset offers).
std::vector<const Output*> all_outputs();

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_OUTPUT_H
