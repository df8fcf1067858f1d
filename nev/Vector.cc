/*
 * Stores a one-dimensional run of values whose kind follows the template variable _var. Numbers
 * are raw bytes in _buf (d_buf_size long), strings sit in d_str, and constructor types are owned
 * element copies in _vec. store_for picks the store from the template's type. var(i) loads a
 * number or string into the template and returns it, while elements are returned directly. _length
 * is the declared count and can differ from what the stores hold, so copying, reading and sending
 * clamp or check against the stores' real sizes. Decoding reads a count, checks it against
 * _length, then replaces the matching store.
 */
#include "Vector.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>

#include "Error.h"
#include "InternalErr.h"
#include "Marshaller.h"
#include "NevIndent.h"
#include "UnMarshaller.h"
#include "escaping.h"
#include "internal/transfer.h"

namespace zezavu {

namespace {

// Which store a template type uses; none covers a missing template or an unlisted type.
enum class Store { numbers, strings, variables, none };

Store store_for(const BaseType* t) {
    if (!t) return Store::none;
    switch (t->type()) {
        case vorn_byte_c:
        case vorn_int16_c:
        case vorn_uint16_c:
        case vorn_int32_c:
        case vorn_uint32_c:
        case vorn_float32_c:
        case vorn_float64_c: return Store::numbers;
        case vorn_str_c:
        case vorn_url_c: return Store::strings;
        case vorn_array_c:
        case vorn_structure_c:
        case vorn_sequence_c:
        case vorn_grid_c: return Store::variables;
        default: return Store::none;
    }
}

// A negative length, such as the -1 that read_count treats as undeclared, counts as zero elements.
std::size_t count_of(int length) { return length < 0 ? 0 : static_cast<std::size_t>(length); }

// The raw forms report sizes as unsigned int; a size beyond that is refused
// rather than wrapped into a short buffer.
unsigned int checked_width(int length, unsigned int elem_width, const std::string& name) {
    // The product is taken in 64 bits so it cannot wrap. For example, 2^30 elements of 8 bytes is
    // 2^33 bytes and is refused, where 32-bit arithmetic would give 0.
    const uint64_t bytes = static_cast<uint64_t>(count_of(length)) * elem_width;
    if (bytes > UINT_MAX)
        throw Error(unknown_error, "The vector `" + name + "' is too large: " + std::to_string(length) +
                                       " elements of " + std::to_string(elem_width) +
                                       " bytes do not fit in one buffer.");
    return static_cast<unsigned int>(bytes);
}

// A list given with a count holds at least that many values.
template <class T>
bool holds(const std::vector<T>& v, int sz) {
    // A negative count is refused. For example, a list of 3 accepts sz 0 to 3 and refuses 4.
    return sz >= 0 && static_cast<std::size_t>(sz) <= v.size();
}

// Every operation that needs the template calls this when none is set; it always throws.
void no_template() {
    throw InternalErr(__FILE__, __LINE__, "Cannot get width since *this* object is not holding data.");
}

// Decoded strings and elements are stored as they arrive, with room made
// ahead for at most this many: a corrupt count costs no memory before the
// values it announces are actually in the stream.
const std::size_t kReserveLimit = 4096;

// For example, num 1000000 reserves 4096 slots, and a negative num reserves none.
std::size_t reserve_for(int num) { return std::min(count_of(num), kReserveLimit); }

bool is_number_type(Type t) {
    switch (t) {
        case vorn_byte_c:
        case vorn_int16_c:
        case vorn_uint16_c:
        case vorn_int32_c:
        case vorn_uint32_c:
        case vorn_float32_c:
        case vorn_float64_c: return true;
        default: return false;
    }
}

bool is_element_type(Type t) {
    return t == vorn_array_c || t == vorn_structure_c || t == vorn_sequence_c || t == vorn_grid_c;
}

// Storage that was never filled gets the capacity message; storage that
// holds fewer entries than the length is refused as well, so nothing past
// its end is ever sent.
template <class T>
void check_storage(const std::vector<T>& store, int num, const char* capacity_message) {
    // For example, an empty store with num 5 gives the capacity message. A store of 3 with num 5,
    // or a non-empty store with a negative num, gives the count message.
    if (store.empty() && num != 0) throw InternalErr(__FILE__, __LINE__, capacity_message);
    if (num < 0 || static_cast<std::size_t>(num) > store.size())
        throw InternalErr(__FILE__, __LINE__,
                          "The vector holds " + std::to_string(store.size()) + " values but its length is " +
                              std::to_string(num) + ".");
}

void check_elements(const std::vector<std::unique_ptr<BaseType>>& vec, int num) {
    check_storage(vec, num, "The capacity of *this* vector is 0.");
    // Each of the first num slots must hold an element; slots past num are not checked.
    for (int i = 0; i < num; ++i)
        if (!vec[static_cast<std::size_t>(i)])
            throw InternalErr(__FILE__, __LINE__, "The vector holds no element at index " + std::to_string(i) + ".");
}

// The count that heads the values on the wire, checked against the declared
// length (taken from the stream when none was declared).
int read_count(UnMarshaller& um, Vector& v, const char* mismatch) {
    // A negative count throws before it can become the length. A length of -1 takes the stream's
    // count, so the equality check after it passes; any other declared length must match exactly.
    int num = 0;
    um.get_int(num);
    if (num < 0) throw InternalErr(__FILE__, __LINE__, mismatch);
    if (v.length() == -1) v.set_length(num);
    if (num != v.length()) throw InternalErr(__FILE__, __LINE__, mismatch);
    return num;
}

// A number decode reports the server message, while string and element decodes report the client
// one.
const char kServerMismatch[] = "The server sent declarations and data with mismatched sizes.";
const char kClientMismatch[] = "The client sent declarations and data with mismatched sizes.";

}  // namespace

// The template is copied through add_var, so the caller keeps v. The qualified call runs Vector's
// own add_var.
Vector::Vector(const std::string& n, BaseType* v, const Type& t) : BaseType(n, t) {
    if (v) Vector::add_var(v);
}

Vector::Vector(const Vector& rhs) : BaseType(rhs) { _duplicate(rhs); }

Vector& Vector::operator=(const Vector& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        _duplicate(rhs);
    }
    return *this;
}

Vector::~Vector() = default;

void Vector::_duplicate(const Vector& v) {
    // Every copy is built into locals before any member changes, so an exception from
    // ptr_duplicate leaves this vector as it was.
    std::unique_ptr<BaseType> templ;
    if (v._var) {
        templ.reset(v._var->ptr_duplicate());
        templ->set_parent(this);
    }
    std::vector<std::unique_ptr<BaseType>> elements;
    if (!v._vec.empty()) {
        // The copy gets count_of(_length) slots and fills only the first min(_length, source
        // size). For example, length 4 with 6 stored elements copies 4, while length 6 with 4
        // stored leaves the last 2 null, as are any null source slots.
        elements.resize(count_of(v._length));
        const std::size_t n = std::min(elements.size(), v._vec.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (!v._vec[i]) continue;
            elements[i].reset(v._vec[i]->ptr_duplicate());
            elements[i]->set_parent(this);
        }
    }
    // The source's buffer is copied as it is, not width() bytes of it: the
    // two differ once the length changed after the values were stored.
    std::unique_ptr<char[]> buf;
    if (v._buf) {
        buf.reset(new char[v.d_buf_size]);
        if (v.d_buf_size) memcpy(buf.get(), v._buf.get(), v.d_buf_size);
    }
    _length = v._length;
    _var = std::move(templ);
    _vec = std::move(elements);
    d_str = v.d_str;
    _buf = std::move(buf);
    // A source without a buffer leaves a size of 0, whatever its d_buf_size held.
    d_buf_size = v._buf ? v.d_buf_size : 0;
}

void Vector::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Vector::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "# elements in vector: " << _length << "\n";
    if (_var) {
        strm << NevIndent::LMarg << "base type:\n";
        NevIndent::Indent();
        _var->dump(strm);
        NevIndent::UnIndent();
    } else {
        strm << NevIndent::LMarg << "base type: not set\n";
    }
    strm << NevIndent::LMarg << "vector contents:\n";
    NevIndent::Indent();
    for (std::size_t i = 0; i < _vec.size(); ++i) {
        if (_vec[i])
            _vec[i]->dump(strm);
        else
            strm << NevIndent::LMarg << "vec[" << i << "] is null\n";
    }
    NevIndent::UnIndent();
    strm << NevIndent::LMarg << "strings:\n";
    NevIndent::Indent();
    for (const std::string& s : d_str) strm << NevIndent::LMarg << s << "\n";
    NevIndent::UnIndent();
    if (!_buf) {
        strm << NevIndent::LMarg << "_buf: EMPTY\n";
    } else if (_var && _var->type() == vorn_byte_c) {
        strm << NevIndent::LMarg << "_buf: ";
        // Byte vectors are written as raw characters, limited to both the length and the buffer
        // size, so the write stays inside the buffer.
        strm.write(_buf.get(), static_cast<std::streamsize>(std::min(count_of(_length), d_buf_size)));
        strm << "\n";
    } else {
        strm << NevIndent::LMarg << "_buf: " << static_cast<const void*>(_buf.get()) << "\n";
    }
    NevIndent::UnIndent();
}

int Vector::element_count(bool leaves) {
    // Without leaves a vector counts as one. With leaves the count is that of one element, taken
    // from a stored element where there is one and from the template otherwise.
    if (!leaves) return 1;
    if (!_var) no_template();
    switch (store_for(_var.get())) {
        case Store::numbers: return var(0u)->element_count(true);
        // With no element stored yet, the template stands for one.
        case Store::strings: return d_str.empty() ? _var->element_count(true) : var(0u)->element_count(true);
        case Store::variables:
            return (_vec.empty() || !_vec[0]) ? _var->element_count(true) : _vec[0]->element_count(true);
        default: return _var->element_count(true);
    }
}

void Vector::set_read_p(bool state) {
    // The flag is set on the template as well; elements stored in _vec are not touched.
    if (_var) _var->set_read_p(state);
    BaseType::set_read_p(state);
}

void Vector::set_send_p(bool state) {
    if (_var) _var->set_send_p(state);
    BaseType::set_send_p(state);
}

BaseType* Vector::var(const std::string& name, bool exact_match, std::stack<BaseType*>* s) {
    if (!_var) return nullptr;
    // The name is converted with www2id before it is compared with the template's name. A
    // constructor template whose name differs is searched inside. An empty or matching name, or a
    // simple template, returns the template itself.
    const std::string n = www2id(name, "%", "");
    if (_var->is_constructor_type() && !n.empty() && n != _var->name()) return _var->var(name, exact_match, s);
    return _var.get();
}

BaseType* Vector::var(const std::string& name, std::stack<BaseType*>& s) {
    if (!_var) return nullptr;
    // A constructor template searches itself and keeps the stack. Otherwise this vector is pushed
    // as the parent of the template it returns.
    if (_var->is_constructor_type()) return _var->var(name, s);
    s.push(this);
    return _var.get();
}

BaseType* Vector::var(unsigned int i) {
    switch (store_for(_var.get())) {
        case Store::numbers: {
            // An element outside the stored values reaches the template as a
            // null pointer, which it refuses.
            const std::size_t w = _var->width();
            // For example, with a template width of 8, index 3 covers bytes 24 to 31 and is loaded
            // only when d_buf_size is at least 32.
            const std::size_t offset = static_cast<std::size_t>(i) * w;
            const bool stored = _buf && offset + w <= d_buf_size;
            _var->val2buf(stored ? _buf.get() + offset : nullptr);
            return _var.get();
        }
        case Store::strings:
            // The pointer returned is the template, so it holds only the string of the last index
            // loaded.
            _var->val2buf(i < d_str.size() ? &d_str[i] : nullptr);
            return _var.get();
        // Elements are returned as stored: the pointer may be null and stays owned by the vector.
        case Store::variables: return i < _vec.size() ? _vec[i].get() : nullptr;
        default: std::cerr << "Vector::var: Unrecognized type\n"; return nullptr;
    }
}

void Vector::add_var(BaseType* v, Part) {
    // Copy before the old template goes: v may be that template.
    std::unique_ptr<BaseType> templ(v ? v->ptr_duplicate() : nullptr);
    // A null v clears the template. A named v renames the vector, and an unnamed one takes the
    // vector's name.
    if (templ) {
        if (!v->name().empty())
            set_name(v->name());
        else
            templ->set_name(name());
        templ->set_parent(this);
    }
    _var = std::move(templ);
}

bool Vector::check_semantics(std::string& msg, bool all) { return BaseType::check_semantics(msg, all); }

unsigned int Vector::width() {
    if (!_var) no_template();
    // The size is the length times the template width: 0 for a negative length, refused above
    // UINT_MAX.
    return checked_width(_length, _var->width(), name());
}

unsigned int Vector::val2buf(void* val, bool reuse) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "The incoming pointer does not contain any data.");
    if (!_var) no_template();
    switch (store_for(_var.get())) {
        case Store::numbers: {
            const unsigned int w = width();
            // A buffer too small for the current length is never written over.
            if (!_buf || !reuse || d_buf_size < w) {
                // With reuse, an older, larger buffer is kept and d_buf_size keeps its larger
                // value.
                _buf.reset(new char[w]);
                d_buf_size = w;
            }
            // val must supply w bytes; nothing here can check its size.
            if (w) memcpy(_buf.get(), val, w);
            return w;
        }
        case Store::strings: {
            const unsigned int w = width();
            const std::string* in = static_cast<const std::string*>(val);
            // val must point to at least count_of(_length) strings. The result is width(), which
            // counts string objects rather than text.
            d_str.assign(in, in + count_of(_length));
            return w;
        }
        default: throw InternalErr(__FILE__, __LINE__, "Vector::val2buf: bad type");
    }
}

// Hands out a buffer of width() bytes for numbers to be written in place. A buffer of any other
// size is replaced and its values are lost. A zero width still allocates one byte, so a non-null
// pointer comes back with d_buf_size 0.
char* Vector::value_storage() {
    if (!_var) no_template();
    if (store_for(_var.get()) != Store::numbers)
        throw InternalErr(__FILE__, __LINE__, "Only a vector of numbers has storage to fill in place.");
    const unsigned int w = width();
    if (!_buf || d_buf_size != w) {
        _buf.reset(new char[w ? w : 1]);
        d_buf_size = w;
    }
    return _buf.get();
}

unsigned int Vector::buf2val(void** val) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "NULL pointer.");
    if (!_var) no_template();
    switch (store_for(_var.get())) {
        case Store::numbers: {
            const unsigned int w = width();
            if (!*val) {
                // New output is zero-filled, so bytes past a short buffer read as 0. A *val given
                // by the caller must hold width() bytes.
                std::unique_ptr<char[]> out(new char[w]());
                *val = out.release();
            }
            const std::size_t n = _buf ? std::min<std::size_t>(w, d_buf_size) : 0;
            if (n) memcpy(*val, _buf.get(), n);
            return w;
        }
        case Store::strings: {
            const unsigned int w = width();
            const std::size_t n = count_of(_length);
            if (!*val) {
                // A null *val receives an array of count_of(_length) strings, to be freed with
                // delete[]. Indices past d_str become empty strings.
                std::unique_ptr<std::string[]> out(new std::string[n]);
                *val = out.release();
            }
            std::string* out = static_cast<std::string*>(*val);
            for (std::size_t i = 0; i < n; ++i) out[i] = i < d_str.size() ? d_str[i] : std::string();
            return w;
        }
        default: throw InternalErr(__FILE__, __LINE__, "Vector::buf2val: bad type");
    }
}

void Vector::intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) {
    if (!read_p()) read(dataset);
    const Type t = _var ? _var->type() : vorn_null_c;
    // Numbers and strings have nothing more to intern. Only element vectors pass the call on, to
    // each of their first length() elements.
    if (is_number_type(t) || t == vorn_str_c || t == vorn_url_c) return;
    // Arrays are element types too, so they must be refused before the element check.
    if (t == vorn_array_c) throw InternalErr(__FILE__, __LINE__, "Array of Array not supported.");
    if (!is_element_type(t)) throw InternalErr(__FILE__, __LINE__, "Unknown datatype.");
    check_elements(_vec, length());
    for (int i = 0; i < length(); ++i) _vec[static_cast<std::size_t>(i)]->intern_data(dataset, eval, dds);
}

// Numbers and bytes carry their count twice (the marshaller writes both);
// strings and elements once, from here.
bool Vector::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                       bool ce_eval) {
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    const int num = length();
    const Type t = _var ? _var->type() : vorn_null_c;
    if (is_number_type(t)) {
        // The marshaller reads num elements from the buffer; one that holds
        // fewer (the length grew after the values were stored) is refused.
        const uint64_t bytes = static_cast<uint64_t>(count_of(num)) * _var->width();
        if (_buf && bytes > d_buf_size)
            throw InternalErr(__FILE__, __LINE__,
                              "The vector holds " + std::to_string(d_buf_size) + " bytes of values but its length is " +
                                  std::to_string(num) + ".");
        // Byte vectors use the packed overload, while other numbers pass their element width.
        if (t == vorn_byte_c)
            m.put_vector(_buf.get(), num, *this);
        else
            m.put_vector(_buf.get(), num, static_cast<int>(_var->width()), *this);
    }
    else if (t == vorn_str_c || t == vorn_url_c) {
        check_storage(d_str, num, "The capacity of the string vector is 0");
        // The count goes out once, ahead of the strings that check_storage has confirmed exist.
        m.put_int(num);
        for (int i = 0; i < num; ++i) m.put_str(d_str[static_cast<std::size_t>(i)]);
    }
    else if (is_element_type(t)) {
        check_elements(_vec, num);
        m.put_int(num);
        // Elements go out with ce_eval false, so load_for_send is not asked to evaluate the
        // selection again for each element.
        for (int i = 0; i < num; ++i) _vec[static_cast<std::size_t>(i)]->serialize(dataset, eval, dds, m, false);
    }
    else {
        throw InternalErr(__FILE__, __LINE__, "Unknown datatype.");
    }
    return true;
}

bool Vector::deserialize(UnMarshaller& um, DDS* dds, bool reuse) {
    const Type t = _var ? _var->type() : vorn_null_c;
    if (is_number_type(t)) {
        // Without reuse the old buffer is dropped first, so the decoder makes one sized to the
        // values that arrive.
        if (_buf && !reuse) {
            _buf.reset();
            d_buf_size = 0;
        }
        const int num = read_count(um, *this, kServerMismatch);
        // width() refuses a size that does not fit. A buffer that holds the
        // declared length is filled in place; otherwise the decoder makes one
        // that grows as the values arrive, so a large length announced with
        // few values behind it costs little memory.
        const unsigned int bytes = width();
        char* p = _buf && d_buf_size >= bytes ? _buf.get() : nullptr;
        unsigned int count = 0;
        if (t == vorn_byte_c)
            um.get_vector(&p, count, *this);
        else
            um.get_vector(&p, count, static_cast<int>(_var->width()), *this);
        // A decoder that made its own buffer hands it over, sized by the count actually read: 5
        // values of width 4 give 20 bytes. A null result becomes an empty array, so _buf is set
        // after every decode that reaches here.
        if (p != _buf.get()) {
            _buf.reset(p ? p : new char[0]);
            d_buf_size = count * _var->width();
        }
        // This is checked after the buffer is taken over, so a short stream leaves the vector
        // holding what arrived.
        if (count != static_cast<unsigned int>(num)) throw InternalErr(__FILE__, __LINE__, kServerMismatch);
    }
    else if (t == vorn_str_c || t == vorn_url_c) {
        const int num = read_count(um, *this, kClientMismatch);
        std::vector<std::string> strings;
        strings.reserve(reserve_for(num));
        // The strings replace d_str only after all have arrived, so a decoder that throws part-way
        // leaves the old strings; _length may already hold the new count.
        for (int i = 0; i < num; ++i) {
            std::string s;
            um.get_str(s);
            strings.push_back(std::move(s));
        }
        d_str = std::move(strings);
    }
    else if (is_element_type(t)) {
        const int num = read_count(um, *this, kClientMismatch);
        std::vector<std::unique_ptr<BaseType>> elements;
        elements.reserve(reserve_for(num));
        for (int i = 0; i < num; ++i) {
            // Each element starts as a copy of the template and decodes into itself. As with
            // strings, _vec is replaced only once all elements are read.
            std::unique_ptr<BaseType> element(_var->ptr_duplicate());
            element->set_parent(this);
            element->deserialize(um, dds, false);
            elements.push_back(std::move(element));
        }
        _vec = std::move(elements);
    }
    else {
        throw InternalErr(__FILE__, __LINE__, "Unknow type!");
    }
    return false;
}

int Vector::length() const { return _length; }

// No store changes here; values already held keep their size.
void Vector::set_length(int l) { _length = l; }

// Only _vec is resized and _length is left as it was; a negative l empties _vec.
void Vector::vec_resize(int l) { _vec.resize(count_of(l)); }

// Stores a copy of val at i, which must be below _length and match the template's type. _vec grows
// to ten slots past i: an empty _vec with i 0 becomes 10 slots.
void Vector::set_vec(unsigned int i, BaseType* val) {
    if (_length < 0 || i >= static_cast<unsigned int>(_length))
        throw InternalErr(__FILE__, __LINE__, "Invalid data: index too large.");
    if (!val) throw InternalErr(__FILE__, __LINE__, "Invalid data: null pointer to BaseType object.");
    if (!_var || val->type() != _var->type())
        throw InternalErr(__FILE__, __LINE__,
                          "invalid data: type of incoming object does not match *this* vector type.");
    std::unique_ptr<BaseType> element(val->ptr_duplicate());
    element->set_parent(this);
    if (i >= _vec.size()) _vec.resize(static_cast<std::size_t>(i) + 10);
    _vec[i] = std::move(element);
}

// Copies sz elements of elem_width bytes into a new buffer and marks the vector read. _length is
// not changed: a count below it is later refused by serialize, and one above it is clamped by
// readers.
bool Vector::set_numbers(const void* val, int sz, std::size_t elem_width, Type t) {
    if (!_var || _var->type() != t || sz < 0) return false;
    // The byte count is checked before allocation, so an sz that is too large throws an Error
    // instead of allocating.
    const std::size_t bytes = checked_width(sz, static_cast<unsigned int>(elem_width), name());
    std::unique_ptr<char[]> buf(new char[bytes]);
    if (bytes) memcpy(buf.get(), val, bytes);
    _buf = std::move(buf);
    d_buf_size = bytes;
    set_read_p(true);
    return true;
}

// Unlike set_numbers, this also sets _length to sz, and it accepts both string and url templates.
bool Vector::set_strings(const std::string* val, int sz) {
    if (!_var || (_var->type() != vorn_str_c && _var->type() != vorn_url_c) || sz < 0) return false;
    d_str.assign(val, val + sz);
    set_length(sz);
    set_read_p(true);
    return true;
}

// The pointer overloads refuse null, and the list overloads refuse a count past the list's size.
// Both refuse a template type that differs.
bool Vector::set_value(vorn_byte* val, int sz) { return val && set_numbers(val, sz, sizeof(*val), vorn_byte_c); }

bool Vector::set_value(std::vector<vorn_byte>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_byte), vorn_byte_c);
}

bool Vector::set_value(vorn_int16* val, int sz) { return val && set_numbers(val, sz, sizeof(*val), vorn_int16_c); }

bool Vector::set_value(std::vector<vorn_int16>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_int16), vorn_int16_c);
}

bool Vector::set_value(vorn_uint16* val, int sz) { return val && set_numbers(val, sz, sizeof(*val), vorn_uint16_c); }

bool Vector::set_value(std::vector<vorn_uint16>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_uint16), vorn_uint16_c);
}

bool Vector::set_value(vorn_int32* val, int sz) { return val && set_numbers(val, sz, sizeof(*val), vorn_int32_c); }

bool Vector::set_value(std::vector<vorn_int32>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_int32), vorn_int32_c);
}

bool Vector::set_value(vorn_uint32* val, int sz) { return val && set_numbers(val, sz, sizeof(*val), vorn_uint32_c); }

bool Vector::set_value(std::vector<vorn_uint32>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_uint32), vorn_uint32_c);
}

bool Vector::set_value(vorn_float32* val, int sz) {
    return val && set_numbers(val, sz, sizeof(*val), vorn_float32_c);
}

bool Vector::set_value(std::vector<vorn_float32>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_float32), vorn_float32_c);
}

bool Vector::set_value(vorn_float64* val, int sz) {
    return val && set_numbers(val, sz, sizeof(*val), vorn_float64_c);
}

bool Vector::set_value(std::vector<vorn_float64>& val, int sz) {
    return holds(val, sz) && set_numbers(val.data(), sz, sizeof(vorn_float64), vorn_float64_c);
}

bool Vector::set_value(std::string* val, int sz) { return val && set_strings(val, sz); }

bool Vector::set_value(std::vector<std::string>& val, int sz) {
    return holds(val, sz) && set_strings(val.data(), sz);
}

// Copies at most min(_length × width, d_buf_size) bytes. It does nothing for a null b, a type
// mismatch or a missing buffer, and b must hold _length elements.
void Vector::copy_numbers(void* b, std::size_t elem_width, Type t) const {
    if (!b || !_var || _var->type() != t || !_buf) return;
    const std::size_t n = std::min(count_of(_length) * elem_width, d_buf_size);
    if (n) memcpy(b, _buf.get(), n);
}

void Vector::value(vorn_byte* b) const { copy_numbers(b, sizeof(*b), vorn_byte_c); }

void Vector::value(vorn_int16* b) const { copy_numbers(b, sizeof(*b), vorn_int16_c); }

void Vector::value(vorn_uint16* b) const { copy_numbers(b, sizeof(*b), vorn_uint16_c); }

void Vector::value(vorn_int32* b) const { copy_numbers(b, sizeof(*b), vorn_int32_c); }

void Vector::value(vorn_uint32* b) const { copy_numbers(b, sizeof(*b), vorn_uint32_c); }

void Vector::value(vorn_float32* b) const { copy_numbers(b, sizeof(*b), vorn_float32_c); }

void Vector::value(vorn_float64* b) const { copy_numbers(b, sizeof(*b), vorn_float64_c); }

void Vector::value(std::vector<std::string>& b) const {
    // Other template types leave b as it was.
    if (_var && (_var->type() == vorn_str_c || _var->type() == vorn_url_c)) b = d_str;
}

// Returns a new zero-filled array of width() bytes that the caller frees with delete[]; non-number
// vectors return null. For example, length 4 of 4-byte numbers with 8 bytes stored gives 16 bytes,
// the last 8 zero.
void* Vector::value() {
    if (store_for(_var.get()) != Store::numbers) return nullptr;
    const unsigned int w = width();
    std::unique_ptr<char[]> out(new char[w]());
    const std::size_t n = _buf ? std::min<std::size_t>(w, d_buf_size) : 0;
    if (n) memcpy(out.get(), _buf.get(), n);
    return out.release();
}

}  // namespace zezavu
