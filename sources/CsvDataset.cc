// CSV files as datasets: one Sequence whose rows are read from the file one
// by one as the library asks for them. Opening reads the whole file once to
// check it and to find the column types; that result is kept per file.
#include "DataFiles.h"
#include "OpenBeneath.h"
#include "escaping.h"
#include "cf/Calendar.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zezavu_server {

using namespace zezavu;

namespace {

const char kBom[] = "\xEF\xBB\xBF";

// The storage of rows already handed out, kept for the rows to come so that
// parsing seldom allocates: enough for the thousands of rows a chunk of the
// file holds, bounded in bytes so that long rows are not kept.
constexpr size_t kSpareBytes = size_t(4) << 20;

size_t storage_of(const std::vector<std::string>& row) {
    size_t n = row.capacity() * sizeof(std::string);
    for (const std::string& f : row) n += f.capacity();
    return n;
}

// The records of a CSV file, one at a time, each with the line it starts on.
// Blank lines are skipped. A field that breaks the quoting rules throws
// Error naming its line.
class CsvReader {
public:
    // Reads the file file has open from its start, at an offset of its own,
    // so that readers sharing one descriptor never move each other.
    CsvReader(std::shared_ptr<const FileFd> file, const std::string& name) : d_name(name), d_file(std::move(file)) {
        if (csv_init(&d_parser, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) != 0)
            throw Error(cannot_read_file, name + ": cannot start the CSV parser");
    }
    ~CsvReader() { csv_free(&d_parser); }
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // The next record into fields (replacing what it held); false at the
    // end of the file.
    bool next(std::vector<std::string>& fields, long& line) {
        while (d_ready.empty() && !d_done) fill();
        if (d_ready.empty()) return false;
        fields.swap(d_ready.front().fields);
        line = d_ready.front().line;
        // The caller's old row keeps its strings' storage for a later row.
        std::vector<std::string>& old = d_ready.front().fields;
        const size_t bytes = storage_of(old);
        if (d_spare_bytes + bytes <= kSpareBytes) {
            d_spare.emplace_back(std::move(old), bytes);
            d_spare_bytes += bytes;
        }
        d_ready.pop_front();
        return true;
    }

    const std::string& name() const { return d_name; }

private:
    struct Record {
        std::vector<std::string> fields;
        long line = 0;
    };

    void fill() {
        char buf[1 << 16];
        ssize_t got;
        do {
            got = pread(d_file->get(), buf, sizeof buf, d_offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw Error(cannot_read_file, d_name + ": cannot read the file: " + strerror(errno));
        const size_t n = static_cast<size_t>(got);
        d_offset += got;
        if (n > 0) {
            const size_t used = csv_parse(&d_parser, buf, n, on_field, on_row, this);
            if (used != n) {
                long line = d_lines_before + 1;
                for (size_t i = 0; i < used; ++i) line += buf[i] == '\n';
                throw Error(cannot_read_file, d_name + ": line " + std::to_string(line) +
                                                  ": a double quote inside an unquoted field, or text after a "
                                                  "closing quote");
            }
            for (size_t i = 0; i < n; ++i) d_lines_before += buf[i] == '\n';
            return;
        }
        d_done = true;
        if (csv_fini(&d_parser, on_field, on_row, this) != 0)
            throw Error(cannot_read_file,
                        d_name + ": line " + std::to_string(d_row_line) + ": a quoted field is never closed");
    }

    static void on_field(void* s, size_t len, void* data) {
        CsvReader* r = static_cast<CsvReader*>(data);
        if (r->d_fields == 0) r->d_row_line = r->d_newlines + 1;
        const char* text = s ? static_cast<const char*>(s) : "";
        if (r->d_fields < r->d_current.size())
            r->d_current[r->d_fields].assign(text, len);
        else
            r->d_current.emplace_back(text, len);
        ++r->d_fields;
        r->d_newlines += static_cast<long>(std::count(text, text + len, '\n'));
    }

    static void on_row(int c, void* data) {
        CsvReader* r = static_cast<CsvReader*>(data);
        if (r->d_fields > 0) {
            r->d_current.resize(r->d_fields);
            r->d_ready.emplace_back();
            r->d_ready.back().fields.swap(r->d_current);
            r->d_ready.back().line = r->d_row_line;
            if (!r->d_spare.empty()) {
                r->d_current.swap(r->d_spare.back().first);
                r->d_spare_bytes -= r->d_spare.back().second;
                r->d_spare.pop_back();
            }
            else {
                r->d_current.reserve(r->d_ready.back().fields.size());
            }
            r->d_fields = 0;
        }
        if (c == '\n') ++r->d_newlines;
        r->d_row_line = r->d_newlines + 1;
    }

    std::string d_name;
    std::shared_ptr<const FileFd> d_file;
    off_t d_offset = 0;
    csv_parser d_parser;
    std::deque<Record> d_ready;
    std::vector<std::string> d_current;  // the fields of the record being parsed
    size_t d_fields = 0;                  // how many of d_current it has so far
    // Rows whose storage is free again, with its size in bytes.
    std::vector<std::pair<std::vector<std::string>, size_t>> d_spare;
    size_t d_spare_bytes = 0;
    long d_newlines = 0;      // line breaks before the parser's position
    long d_row_line = 1;      // the line the current record starts on
    long d_lines_before = 0;  // line breaks in the chunks already parsed
    bool d_done = false;
};

// The fields that stand for no value in a numeric column: empty, and the
// markers R, pandas and databases write ("NA", "N/A", "NaN", "nan", "null").
// In a column of text they are text.
bool is_absent(const std::string& s) {
    switch (s.size()) {
    case 0: return true;
    case 2: return s == "NA";
    case 3: return s == "N/A" || s == "NaN" || s == "nan";
    case 4: return s == "null";
    default: return false;
    }
}

// Further markers of absent values, by column name: those a sidecar DAS
// names for a column as missing_value or _FillValue ("-99", "MISSING").
using Markers = std::map<std::string, std::set<std::string>>;

bool is_absent(const std::string& s, const std::set<std::string>* extra) {
    return is_absent(s) || (extra && extra->count(s));
}

// What a field can be read as.
bool is_int32(const std::string& s, vorn_int32& v) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    const char* digits = b != e && *b == '-' ? b + 1 : b;
    // A leading zero is part of the text (codes, identifiers): not a number.
    if (e - digits > 1 && *digits == '0') return false;
    auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e && digits != e;
}

bool is_float64(const std::string& s, vorn_float64& v) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    const char* digits = b != e && *b == '-' ? b + 1 : b;
    if (e - digits > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9') return false;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || b == e) return false;
    // An integer beyond 2^53 would come back as another number.
    bool integer = true;
    for (const char* p = digits; p != e; ++p) integer = integer && *p >= '0' && *p <= '9';
    return !integer || std::fabs(v) <= 9007199254740992.0;
}

// A field that is an ISO 8601 date ("2023-01-05") or date and time
// ("2023-01-05T12:00", "2023-01-05 12:00:30.5Z", "2023-01-05T12:00+02:00"),
// as seconds since 1970-01-01T00:00:00Z: a time without a zone is taken
// as UTC, one with an offset is brought to UTC.
bool is_time(const std::string& s, vorn_float64& seconds) {
    const char* p = s.data();
    const char* const e = p + s.size();
    auto digits = [&](int n, int& v) {
        v = 0;
        for (int i = 0; i < n; ++i, ++p) {
            if (p == e || *p < '0' || *p > '9') return false;
            v = v * 10 + (*p - '0');
        }
        return true;
    };
    auto take = [&](char c) { return p != e && *p == c && ++p; };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    double fraction = 0;
    if (!digits(4, year) || !take('-') || !digits(2, month) || !take('-') || !digits(2, day)) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap)) return false;
    long long offset = 0;
    if (p != e) {
        if (*p != 'T' && *p != ' ') return false;
        ++p;
        if (!digits(2, hour) || !take(':') || !digits(2, minute)) return false;
        if (take(':')) {
            if (!digits(2, second)) return false;
            if (p != e && *p == '.') {
                const char* first = p;
                for (++p; p != e && *p >= '0' && *p <= '9';) ++p;
                if (p == first + 1 || std::from_chars(first, p, fraction).ec != std::errc()) return false;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return false;
        if (!take('Z') && p != e && (*p == '+' || *p == '-')) {
            const int sign = *p++ == '-' ? -1 : 1;
            int oh = 0, om = 0;
            if (!digits(2, oh)) return false;
            if (p != e) {
                take(':');
                if (!digits(2, om)) return false;
            }
            if (oh > 23 || om > 59) return false;
            offset = sign * (oh * 3600LL + om * 60LL);
        }
        if (p != e) return false;
    }
    seconds = static_cast<double>(cf::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                                  hour * 3600LL + minute * 60LL + second - offset) +
              fraction;
    return true;
}

// Whether a header field can name its column. A variable's name is
// stored decoded (a %XX escape in the header is its character) and travels
// escaped in the DDS text, where the client decodes it again. A field that
// is empty, holds a NUL byte, or decodes to a name that does not read back
// as itself (one that keeps a percent sign and two hex digits, such as the
// decoded "%%0000") names its column column_N instead: a client could not
// read the declarations otherwise.
const size_t kMaxName = 255;

bool travelling_name(const std::string& field) {
    if (field.empty() || field.find('\0') != std::string::npos) return false;
    const std::string stored = www2id(field);
    return !stored.empty() && www2id(id2www(stored)) == stored;
}

struct CsvSchema {
    std::vector<std::string> names;
    std::vector<Type> types;
    std::vector<bool> empties;  // the column has empty fields
    std::vector<bool> times;    // a Float64 column of ISO 8601 times, as seconds since 1970
    std::vector<std::set<std::string>> markers;  // a column's own markers of absent values
    long rows = 0;
};

// Reads the whole file: the header's names, and the type of each column.
std::shared_ptr<const CsvSchema> scan(const std::shared_ptr<const FileFd>& file, const std::string& name,
                                      const Markers& markers) {
    CsvReader in(file, name);
    std::vector<std::string> fields;
    long line = 0;
    if (!in.next(fields, line)) throw Error(cannot_read_file, name + ": the file is empty: a CSV file starts with a header line");
    auto schema = std::make_shared<CsvSchema>();
    if (fields[0].compare(0, 3, kBom) == 0) fields[0].erase(0, 3);
    std::set<std::string> seen;
    for (size_t i = 0; i < fields.size(); ++i) {
        // A client reads at most 255 characters of a name: a longer one is
        // cut here, and a name made unique keeps its suffix within them.
        std::string base = travelling_name(fields[i]) ? www2id(fields[i]) : "column_" + std::to_string(i + 1);
        base.resize(std::min(base.size(), kMaxName));
        std::string n = base;
        for (int k = 2; seen.count(n); ++k) {
            const std::string suffix = "_" + std::to_string(k);
            n = base.substr(0, kMaxName - suffix.size()) + suffix;
        }
        seen.insert(n);
        schema->names.push_back(n);
        auto m = markers.find(n);
        schema->markers.push_back(m == markers.end() ? std::set<std::string>() : m->second);
    }
    const size_t columns = fields.size();
    std::vector<char> ints(columns, 1), floats(columns, 1), times(columns, 1), empties(columns, 0), int_min(columns, 0),
        any(columns, 0);
    while (in.next(fields, line)) {
        if (fields.size() != columns)
            throw Error(cannot_read_file, name + ": line " + std::to_string(line) + ": " + std::to_string(fields.size()) +
                                              " fields where the header has " + std::to_string(columns));
        for (size_t c = 0; c < columns; ++c) {
            const std::string& f = fields[c];
            if (is_absent(f, &schema->markers[c])) {
                empties[c] = 1;
                continue;
            }
            any[c] = 1;
            vorn_int32 i = 0;
            vorn_float64 d = 0;
            if (times[c] && !is_time(f, d)) times[c] = 0;
            if (ints[c] && is_int32(f, i)) {
                int_min[c] |= i == INT_MIN;
                continue;
            }
            ints[c] = 0;
            if (floats[c] && !is_float64(f, d)) floats[c] = 0;
        }
        ++schema->rows;
    }
    for (size_t c = 0; c < columns; ++c) {
        Type t = vorn_str_c;
        if (any[c] && ints[c] && !(empties[c] && int_min[c]))
            t = vorn_int32_c;
        else if (any[c] && (floats[c] || times[c]))
            t = vorn_float64_c;
        schema->types.push_back(t);
        schema->times.push_back(t == vorn_float64_c && times[c]);
        schema->empties.push_back(empties[c] != 0);
    }
    return schema;
}

// The schema of the file that file has open (found at path), scanned again
// only when the file's size or modification time changed, or another file
// took its path.
std::shared_ptr<const CsvSchema> schema_of(const std::string& path, const std::shared_ptr<const FileFd>& file,
                                           const std::string& name, const Markers& markers) {
    struct Cached {
        long long mtime = 0, size = -1;
        std::shared_ptr<const CsvSchema> schema;
    };
    static std::mutex mutex;
    static std::map<std::string, Cached> cache;
    struct stat st;
    if (fstat(file->get(), &st) != 0)
        throw Error(cannot_read_file, name + ": cannot open the file: " + strerror(errno));
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // The markers change the types, so they are part of the key.
    std::string key = path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
    for (const auto& m : markers)
        for (const std::string& text : m.second) key += '\0' + m.first + '\0' + text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto i = cache.find(key);
        if (i != cache.end() && i->second.mtime == mtime && i->second.size == st.st_size) return i->second.schema;
    }
    std::shared_ptr<const CsvSchema> schema = scan(file, name, markers);
    std::lock_guard<std::mutex> lock(mutex);
    // A file replaced by another (a new inode) leaves its old key behind:
    // past a few thousand schemas all are found again.
    if (cache.size() >= 4096) cache.clear();
    cache[key] = Cached{mtime, static_cast<long long>(st.st_size), schema};
    return schema;
}

// A column: its sequence reads whole rows.
template <class T>
class CsvColumn : public T {
public:
    explicit CsvColumn(const std::string& n) : T(n) {}
    BaseType* ptr_duplicate() override { return new CsvColumn(*this); }
    bool read(const std::string& dataset) override {
        BaseType* parent = this->get_parent();
        if (!parent) throw Error(cannot_read_file, "The column '" + this->name() + "' is read outside its table.");
        if (!parent->read_p() && !parent->read(dataset)) return false;
        return this->read_p();
    }
};

class CsvTable : public Sequence {
public:
    CsvTable(const std::string& n, std::shared_ptr<const FileFd> file, std::string dataset,
             std::shared_ptr<const CsvSchema> schema)
        : Sequence(n), d_file(std::move(file)), d_dataset(std::move(dataset)), d_schema(std::move(schema)) {}
    // A copy starts reading from the first row.
    CsvTable(const CsvTable& rhs)
        : Sequence(rhs), d_file(rhs.d_file), d_dataset(rhs.d_dataset), d_schema(rhs.d_schema) {}
    BaseType* ptr_duplicate() override { return new CsvTable(*this); }

    bool read(const std::string&) override {
        if (!d_in) {
            d_in.reset(new CsvReader(d_file, d_dataset));
            long line = 0;
            if (!d_in->next(d_fields, line)) throw changed(1);
            if (d_members.empty()) d_members.assign(var_begin(), var_end());
        }
        long line = 0;
        if (!d_in->next(d_fields, line)) return false;
        if (d_fields.size() != d_members.size()) throw changed(line);
        for (size_t c = 0; c < d_members.size(); ++c) {
            BaseType* m = d_members[c];
            if (!m->send_p() && !m->is_in_selection()) continue;
            const std::string& f = d_fields[c];
            switch (m->type()) {
                case vorn_int32_c: {
                    vorn_int32 v = INT_MIN;
                    if (!is_absent(f, &d_schema->markers[c]) && !is_int32(f, v)) throw changed(line);
                    static_cast<Int32*>(m)->set_value(v);
                    break;
                }
                case vorn_float64_c: {
                    vorn_float64 v = std::numeric_limits<double>::quiet_NaN();
                    if (!is_absent(f, &d_schema->markers[c]) &&
                        !(d_schema->times[c] ? is_time(f, v) : is_float64(f, v)))
                        throw changed(line);
                    static_cast<Float64*>(m)->set_value(v);
                    break;
                }
                default: static_cast<Str*>(m)->set_value(f); break;
            }
            m->set_read_p(true);
        }
        // A row read for a selection before the table is sent counts as
        // its next row.
        set_read_p(true);
        return true;
    }

private:
    Error changed(long line) const {
        return Error(cannot_read_file,
                     d_dataset + ": line " + std::to_string(line) + ": the file changed while it was being read");
    }

    std::shared_ptr<const FileFd> d_file;  // the file checked when the dataset was opened
    std::string d_dataset;
    std::shared_ptr<const CsvSchema> d_schema;
    std::shared_ptr<CsvReader> d_in;
    std::vector<BaseType*> d_members;  // the columns, in file order
    std::vector<std::string> d_fields;
};

std::string stem(const std::string& name) {
    std::string base = name.substr(name.find_last_of('/') + 1);
    const std::string::size_type dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

// The markers of absent values a sidecar DAS names for the table's columns.
Markers sidecar_markers(DAS& das, const std::string& table) {
    Markers markers;
    AttrTable* t = das.get_table(table);
    if (!t) return markers;
    for (AttrTable::Attr_iter a = t->attr_begin(); a != t->attr_end(); ++a) {
        if (!t->is_container(a)) continue;
        AttrTable* column = t->get_attr_table(a);
        for (const char* attr : {"missing_value", "_FillValue"}) {
            const std::vector<std::string>* values = column ? column->get_attr_vector(attr) : nullptr;
            if (!values) continue;
            for (std::string v : *values) {
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                markers[t->get_name(a)].insert(v);
            }
        }
    }
    return markers;
}

}  // namespace

Dataset open_csv(const std::string& path, const std::string& name, int fd, DAS* sidecar) {
    // The descriptor is kept by the dataset and its copies: every read of
    // the rows reads the file opened now.
    auto file = std::make_shared<FileFd>(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*file) throw Error(cannot_read_file, name + ": cannot open the file: " + strerror(errno));
    Markers markers;
    if (sidecar) {
        markers = sidecar_markers(*sidecar, stem(name));
    }
    else if (fd < 0) {
        // A sidecar that does not read gives no markers (its own reader
        // reports that).
        struct stat st;
        if (stat((path + ".das").c_str(), &st) == 0) {
            DAS das;
            try {
                das.parse(path + ".das");
                markers = sidecar_markers(das, stem(name));
            }
            catch (const Error&) {
            }
        }
    }
    std::shared_ptr<const CsvSchema> schema = schema_of(path, file, name, markers);
    Dataset ds;
    ds.factory.reset(new BaseTypeFactory);
    ds.dds.reset(new DDS(ds.factory.get(), name));
    CsvTable table(stem(name), file, name, schema);
    for (size_t c = 0; c < schema->names.size(); ++c) {
        std::unique_ptr<BaseType> column;
        const std::string& n = schema->names[c];
        switch (schema->types[c]) {
            case vorn_int32_c:
                column.reset(new CsvColumn<Int32>(n));
                if (schema->empties[c])
                    column->get_attr_table().append_attr("_FillValue", "Int32", std::to_string(INT_MIN));
                break;
            case vorn_float64_c:
                column.reset(new CsvColumn<Float64>(n));
                if (schema->empties[c]) column->get_attr_table().append_attr("_FillValue", "Float64", "NaN");
                if (schema->times[c]) {
                    // A column of dates is a CF time coordinate: the value is
                    // the instant, the text it was written as is not kept.
                    AttrTable& at = column->get_attr_table();
                    at.append_attr("units", "String", "\"seconds since 1970-01-01T00:00:00Z\"");
                    at.append_attr("standard_name", "String", "\"time\"");
                    at.append_attr("calendar", "String", "\"standard\"");
                }
                break;
            default: column.reset(new CsvColumn<Str>(n)); break;
        }
        table.add_var(column.get());
    }
    ds.dds->add_var(&table);
    return ds;
}

}  // namespace zezavu_server
