// Reading aggregated variables: each member file the selection touches is
// asked for its share of the hyperslab, and the shares go out one after
// the other as they are read.
#include "ncml/Read.h"

#include "ncml/Members.h"

#include <algorithm>
#include <cstring>

namespace zezavu_server {
namespace ncml {

using namespace zezavu;

namespace {

// The hyperslab an array's constraint selects; returns its element count.
size_t slab_of(Array& a, std::vector<size_t>& start, std::vector<size_t>& count, std::vector<ptrdiff_t>& stride) {
    // n multiplies up the count of every dimension, so a single zero-length dimension makes the
    // whole selection empty.
    size_t n = 1;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
        const int size = a.dimension_size(d, false);
        const int first = a.dimension_start(d, true), last = a.dimension_stop(d, true);
        const int step = a.dimension_stride(d, true);
        size_t c = 0;
        // A dimension of size zero selects nothing and skips the range test; any other dimension
        // must have 0 <= first <= last < size and a step of at least 1.
        if (size > 0) {
            if (first < 0 || last >= size || first > last || step < 1)
                throw Error(malformed_expression, "The index range [" + std::to_string(first) + ":" +
                                                      std::to_string(step) + ":" + std::to_string(last) + "] of '" +
                                                      a.name() + "' selects nothing.");
            // Counts the indices from first to last, step apart; for example first 2, last 9 and
            // step 3 give (9-2)/3+1 = 3 indices: 2, 5 and 8.
            c = static_cast<size_t>((last - first) / step + 1);
        }
        // Every dimension gets one entry in start, count and stride, even an empty one, so index j
        // in these vectors is dimension j.
        start.push_back(size > 0 ? static_cast<size_t>(first) : 0);
        count.push_back(c);
        // Only a zero-size dimension can reach this with a step below 1; its stride is set to 1 so
        // the callers' arithmetic stays positive.
        stride.push_back(step < 1 ? 1 : step);
        n *= c;
    }
    // The product of the counts must equal the array's own length; a mismatch throws InternalErr.
    if (n != static_cast<size_t>(a.length()))
        throw InternalErr(__FILE__, __LINE__, "The selection of '" + a.name() + "' does not match its length.");
    return n;
}

// A marshaller that passes everything on to another but the first skip
// put_int calls (the counts a member array writes before its values), and
// cuts opaque values to what an XDR stream marshaller takes.
class Forwarder : public Marshaller {
public:
    // With an XDRStreamMarshaller, opaque values go out in pieces of at most 256 bytes; any other
    // marshaller gets them in one call.
    Forwarder(Marshaller& to, int skip)
        : d_to(to), d_skip(skip), d_piece(dynamic_cast<XDRStreamMarshaller*>(&to) ? 256u : ~0u) {}
    void dump(std::ostream& strm) const override { d_to.dump(strm); }
    void put_byte(vorn_byte v) override { d_to.put_byte(v); }
    void put_int16(vorn_int16 v) override { d_to.put_int16(v); }
    void put_int32(vorn_int32 v) override { d_to.put_int32(v); }
    void put_float32(vorn_float32 v) override { d_to.put_float32(v); }
    void put_float64(vorn_float64 v) override { d_to.put_float64(v); }
    void put_uint16(vorn_uint16 v) override { d_to.put_uint16(v); }
    void put_uint32(vorn_uint32 v) override { d_to.put_uint32(v); }
    void put_str(const std::string& v) override { d_to.put_str(v); }
    void put_url(const std::string& v) override { d_to.put_url(v); }
    void put_opaque(char* val, unsigned int len) override {
        // For example, 600 bytes with pieces of 256 go out as 256, 256 and 88. A length of 0
        // forwards nothing at all.
        for (unsigned int off = 0; off < len; off += d_piece) d_to.put_opaque(val + off, std::min(d_piece, len - off));
    }
    void put_int(int v) override {
        // A swallowed count is kept in d_counted, so after two skips counted() holds the second
        // one.
        if (d_skip > 0) {
            --d_skip;
            d_counted = v;
            return;
        }
        d_to.put_int(v);
    }
    void put_vector(char* val, int num, Vector& vec) override { d_to.put_vector(val, num, vec); }
    void put_vector(char* val, int num, int width, Vector& vec) override { d_to.put_vector(val, num, width, vec); }
    int counted() const { return d_counted; }

private:
    Marshaller& d_to;
    int d_skip;
    unsigned int d_piece;
    // Stays -1 while no put_int has been swallowed.
    int d_counted = -1;
};

}  // namespace

// Copies the selection out of the shared in-memory values along the first dimension only, using
// start[0] and stride[0].
bool MemArray::read(const std::string&) {
    std::vector<size_t> start, count;
    std::vector<ptrdiff_t> stride;
    const size_t n = slab_of(*this, start, count, stride);
    if (d_strings) {
        std::vector<std::string> out;
        // For example, start 1, stride 2 and n 3 take the values at indices 1, 3 and 5.
        for (size_t i = 0; i < n; ++i) out.push_back((*d_strings)[start[0] + i * stride[0]]);
        set_value(out, static_cast<int>(n));
    }
    else {
        const size_t w = var()->width();
        // The one spare byte keeps the buffer non-empty when n is 0.
        std::vector<char> out(n * w + 1);
        for (size_t i = 0; i < n; ++i) memcpy(&out[i * w], d_numbers->data() + (start[0] + i * stride[0]) * w, w);
        val2buf(out.data());
    }
    set_read_p(true);
    return true;
}

bool AggArray::read(const std::string& dataset) {
    std::vector<size_t> start, count;
    std::vector<ptrdiff_t> stride;
    const size_t n = slab_of(*this, start, count, stride);
    const Type t = var()->type();
    if (t == vorn_str_c) {
        std::vector<std::string> out(n);
        // Each member's strings are moved to their place in out, beginning at index at of the
        // selection.
        each_part(start, count, stride, [&](BaseType& mv, size_t at, size_t k, const Part&) {
            mv.read(dataset);
            std::vector<std::string> got;
            if (Array* a = dynamic_cast<Array*>(&mv))
                a->value(got);
            else
                got.push_back(static_cast<Str&>(mv).value());
            // A member that returns a different number of values than its share throws the
            // changed-file Error.
            check(got.size(), k);
            std::move(got.begin(), got.end(), out.begin() + static_cast<ptrdiff_t>(at));
        });
        set_value(out, static_cast<int>(n));
    }
    else {
        const size_t w = var()->width();
        std::unique_ptr<char[]> buf(new char[n * w + 1]);
        // Only variables named in the plan's changed set, such as the time bounds, are converted
        // with each part's UnitsChange.
        const bool changed = d_plan->changed.count(d_org) != 0;
        each_part(start, count, stride, [&](BaseType& mv, size_t at, size_t k, const Part& part) {
            mv.read(dataset);
            if (Array* a = dynamic_cast<Array*>(&mv)) check(static_cast<size_t>(a->length()), k);
            void* p = buf.get() + at * w;
            // buf2val decodes the member's values straight into this share's slot of buf, at byte
            // at * w.
            mv.buf2val(&p);
            // The conversion runs in place on just the k values this member wrote.
            if (changed) apply_change(buf.get() + at * w, k, t, part.change);
        });
        val2buf(buf.get());
    }
    set_read_p(true);
    return true;
}

bool AggArray::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                         bool ce_eval) {
    const Type t = var()->type();
    // Values converted on their way are read whole first.
    if (read_p() || t == vorn_str_c || t == vorn_byte_c || d_plan->changed.count(d_org))
        return Array::serialize(dataset, eval, dds, m, ce_eval);
    if (ce_eval && !eval.eval_selection(dds, dataset)) return true;
    std::vector<size_t> start, count;
    std::vector<ptrdiff_t> stride;
    const size_t n = slab_of(*this, start, count, stride);
    // The total length goes out twice, standing in for the two counts each member array would
    // write; Forwarder swallows the members' own.
    m.put_int(static_cast<int>(n));
    m.put_int(static_cast<int>(n));
    if (n == 0) return true;
    each_part(start, count, stride, [&](BaseType& mv, size_t, size_t k, const Part&) {
        const bool array = dynamic_cast<Array*>(&mv) != nullptr;
        // A member that is an array writes two counts first, and those are skipped; a scalar
        // member writes none.
        Forwarder fw(m, array ? 2 : 0);
        mv.serialize(dataset, eval, dds, fw, false);
        // The second count the member wrote must equal its share, or the member changed under the
        // read.
        if (array) check(static_cast<size_t>(fw.counted()), k);
    });
    return true;
}

void AggArray::check(size_t got, size_t want) const {
    // A mismatch throws an Error with cannot_read_file that names the variable.
    if (got != want)
        throw Error(cannot_read_file, "'" + name() + "': a member file changed while it was read; ask again");
}

template <class F>
void AggArray::each_part(const std::vector<size_t>& start, const std::vector<size_t>& count,
                         const std::vector<ptrdiff_t>& stride, F f) {
    // An empty selection on the outer dimension calls f for no part.
    if (count.empty() || count[0] == 0) return;
    size_t inner = 1;
    // inner is the number of values per outer index: the product of the counts of all the other
    // dimensions.
    for (size_t d = 1; d < count.size(); ++d) inner *= count[d];
    if (inner == 0) return;
    const size_t s0 = start[0], c0 = count[0], st0 = static_cast<size_t>(stride[0]);
    for (const Part& p : d_plan->parts) {
        // The part holds outer indices lo up to, but not including, hi.
        const size_t lo = p.offset, hi = p.offset + p.length;
        // Parts that are empty or lie wholly before or after the selected range are skipped.
        if (p.length == 0 || s0 + (c0 - 1) * st0 < lo) continue;
        if (s0 >= hi) continue;
        // i0 is the first selected index at or after lo, rounded up: with s0 1, st0 3 and lo 10,
        // i0 = (10-1+2)/3 = 3, so k0 = 10.
        const size_t i0 = s0 >= lo ? 0 : (lo - s0 + st0 - 1) / st0;
        if (i0 >= c0) continue;
        const size_t k0 = s0 + i0 * st0;
        // A stride can jump past the whole part, leaving no selected index inside it.
        if (k0 >= hi) continue;
        // i1 is the last selected index below hi: with hi 20 it is (19-1)/3 = 6, so indices 3 to 6
        // (outer 10, 13, 16, 19) give cnt 4.
        const size_t i1 = std::min(c0 - 1, (hi - 1 - s0) / st0);
        const size_t cnt = i1 - i0 + 1;
        // A new member variable is fetched for each part and freed once f returns.
        std::unique_ptr<BaseType> mv = Members::get().variable(p.path, p.label, d_plan->beneath, d_org);
        try {
            constrain(mv.get(), start, count, stride, k0 - lo, cnt, st0, inner);
        }
        catch (const Error& e) {
            // The member no longer has the shape the aggregation was
            // built with.
            if (e.get_error_code() != malformed_expression) throw;
            // check(0, 1) always throws, turning a shape mismatch into the changed-file error.
            check(0, 1);
        }
        mv->set_send_p(true);
        // The share begins at i0 * inner in the selection and holds cnt * inner values.
        f(*mv, i0 * inner, cnt * inner, p);
    }
}

void AggArray::constrain(BaseType* mv, const std::vector<size_t>& start, const std::vector<size_t>& count,
                         const std::vector<ptrdiff_t>& stride, size_t local, size_t cnt, size_t st0,
                         size_t inner) {
    Array* a = dynamic_cast<Array*>(mv);
    // A scalar member is accepted only under join_new with a one-dimensional selection; anything
    // else throws through check.
    if (!a) {
        if (!d_plan->join_new || count.size() != 1) check(0, cnt * inner);
        return;
    }
    // Under join_new the member lacks the outer dimension, so it must have one dimension fewer
    // than the selection.
    const size_t expect = count.size() - (d_plan->join_new ? 1 : 0);
    if (a->dimensions() != expect) check(a->dimensions(), expect);
    Array::Dim_iter d = a->dim_begin();
    if (!d_plan->join_new)
        a->add_constraint(d++, static_cast<int>(local), static_cast<int>(cnt > 1 ? st0 : 1),
                          static_cast<int>(local + (cnt - 1) * st0));
    // j starts at 1 in both cases, so the member's remaining dimensions take selection dimensions
    // 1 onward.
    for (size_t j = 1; d != a->dim_end(); ++d, ++j)
        a->add_constraint(d, static_cast<int>(start[j]), static_cast<int>(count[j] > 1 ? stride[j] : 1),
                          static_cast<int>(start[j] + (count[j] - 1) * static_cast<size_t>(stride[j])));
}

// Builds one scalar of the given type through BaseTypeFactory; any other type throws InternalErr.
BaseType* new_template(Type t, const std::string& n) {
    BaseTypeFactory f;
    switch (t) {
        case vorn_byte_c: return f.NewByte(n);
        case vorn_int16_c: return f.NewInt16(n);
        case vorn_uint16_c: return f.NewUInt16(n);
        case vorn_int32_c: return f.NewInt32(n);
        case vorn_uint32_c: return f.NewUInt32(n);
        case vorn_float32_c: return f.NewFloat32(n);
        case vorn_float64_c: return f.NewFloat64(n);
        case vorn_str_c: return f.NewStr(n);
        default: throw InternalErr(__FILE__, __LINE__, "No template for the type " + type_name(t) + ".");
    }
}

}  // namespace ncml
}  // namespace zezavu_server
