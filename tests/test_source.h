// A dataset source for the serving tests: the demo (also under a name that
// needs escaping in URLs), and "failing", whose array "big" is large, whose
// array "broken" cannot be read, whose sequence "rows" fails on its fourth
// row and whose sequence "many" has ten million rows, counted as they are
// read (TestSource::rows_read).
#ifndef ZEZAVU_TESTS_TEST_SOURCE_H
#define ZEZAVU_TESTS_TEST_SOURCE_H

#include <atomic>
#include <string>
#include <vector>

#include "DemoSource.h"
#include "DatasetSource.h"
#include "test_util.h"
#include "zezavu.h"

namespace zezavu_test {

// Serves two names as the demo dataset and builds "failing" from declaration text, so that reading
// its variables goes through the Rows and Numbers classes below.
class TestSource : public zezavu_server::DatasetSource {
public:
    std::vector<std::string> names() const override { return {"demo", "failing", "a b&c"}; }
    zezavu_server::Dataset open(const std::string& name) const override {
        if (name == "demo" || name == "a b&c") return zezavu_server::DemoSource().open("demo");
        if (name != "failing") throw zezavu::Error(zezavu::no_such_file, "No such dataset: " + name);
        zezavu_server::Dataset ds;
        // The factory is set before the DDS is made from its pointer, so the parse below makes the
        // arrays and sequences as Numbers and Rows rather than plain types.
        ds.factory.reset(new Factory);
        ds.dds.reset(new zezavu::DDS(ds.factory.get(), "failing"));
        // "big" holds 4,000,000 Int32 values, 16,000,000 bytes; each sequence has the one Int32
        // member k.
        std::string text =
            "Dataset { Int32 big[n = 4000000]; Int32 broken[n = 4]; Sequence { Int32 k; } rows; "
            "Sequence { Int32 k; } many; } failing;";
        // The TextFile must live until parse returns, since the FILE* reads from its own copy of
        // the text.
        TextFile in(text);
        ds.dds->parse(in.get());
        return ds;
    }

    static constexpr int kManyRows = 10000000;
    // Function-local static shared by every Rows of every opened dataset, so a test sees the count
    // across requests; nothing here resets it.
    static std::atomic<long>& rows_read() {
        static std::atomic<long> n{0};
        return n;
    }

private:
    class Rows : public zezavu::Sequence {
    public:
        explicit Rows(const std::string& n) : Sequence(n) {}
        // The copy carries d_next, so a duplicate goes on from the same row.
        BaseType* ptr_duplicate() override { return new Rows(*this); }
        bool read(const std::string&) override {
            if (name() == "many") {
                // Rows 0 to 9,999,999 are produced; the counter rises only for a row that is
                // returned.
                if (d_next == kManyRows) return false;
                ++rows_read();
                // The cast relies on k, declared Int32, being the first and only member.
                static_cast<zezavu::Int32*>(*var_begin())->set_value(d_next++);
                set_read_p(true);
                return true;
            }
            // Any sequence other than "many" gives rows 0, 1 and 2, then throws on the fourth
            // call, when d_next is 3.
            if (d_next == 3) throw zezavu::Error(zezavu::cannot_read_file, "The disk went away.");
            static_cast<zezavu::Int32*>(*var_begin())->set_value(d_next++);
            set_read_p(true);
            return true;
        }

    private:
        int d_next = 0;
    };
    class Numbers : public zezavu::Array {
    public:
        Numbers(const std::string& n, BaseType* v) : Array(n, v) {}
        BaseType* ptr_duplicate() override { return new Numbers(*this); }
        bool read(const std::string&) override {
            if (name() == "broken") throw zezavu::InternalErr("Numbers.cc", 12, "The array is gone.");
            // Every element is 7; for "big" this builds a vector of length() Int32 values on each
            // read.
            std::vector<zezavu::vorn_int32> v(static_cast<size_t>(length()), 7);
            set_value(v, length());
            set_read_p(true);
            return true;
        }
    };
    class Factory : public zezavu::BaseTypeFactory {
    public:
        // Only sequences and arrays are replaced; every other type comes from the base factory.
        zezavu::Sequence* NewSequence(const std::string& n = "") const override { return new Rows(n); }
        zezavu::Array* NewArray(const std::string& n = "", zezavu::BaseType* v = nullptr) const override {
            return new Numbers(n, v);
        }
    };
};

}  // namespace zezavu_test

#endif  // ZEZAVU_TESTS_TEST_SOURCE_H
