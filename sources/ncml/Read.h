// Reading the values of NcML aggregations: the variables joined from member
// files, each reading (and sending) a request's selection a member's share
// at a time, and the coordinates held in memory. Made by the building of
// aggregations (Plan.cc). Internal to the sources library.
#ifndef ZEZAVU_SOURCES_NCML_READ_H
#define ZEZAVU_SOURCES_NCML_READ_H

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zezavu.h>

#include "DatasetSource.h"
#include "OpenBeneath.h"
#include "ncml/TimeJoin.h"

namespace zezavu_server {
namespace ncml {

// A 1-d array whose values are held in memory: a joined coordinate, or the
// coordinate of a new dimension.
class MemArray : public zezavu::Array {
public:
    MemArray(const std::string& n, zezavu::BaseType* proto, std::shared_ptr<const std::vector<char>> numbers,
             std::shared_ptr<const std::vector<std::string>> strings)
        : Array(n, proto), d_numbers(std::move(numbers)), d_strings(std::move(strings)) {}
    zezavu::BaseType* ptr_duplicate() override { return new MemArray(*this); }

    bool read(const std::string&) override;

private:
    std::shared_ptr<const std::vector<char>> d_numbers;
    std::shared_ptr<const std::vector<std::string>> d_strings;
};

// The member files of an aggregation and the share of the outer dimension
// each holds.
struct Part {
    std::string path, label;
    size_t offset = 0, length = 0;
    UnitsChange change;  // of the time values read from this file
};
struct Plan {
    bool join_new = false;  // the member variables lack the outer dimension
    // The variables (by their names in the files) whose values each part's
    // change converts: the time coordinate's bounds.
    std::set<std::string> changed;
    std::vector<Part> parts;
    Beneath beneath;        // where the parts may be opened
};

// A variable joined from the member files along its first dimension: each
// file is asked for its share of the hyperslab, in one call, and the shares
// go out one after the other as they are read.
class AggArray : public zezavu::Array {
public:
    AggArray(const std::string& n, zezavu::BaseType* proto, std::shared_ptr<const Plan> plan, std::string org)
        : Array(n, proto), d_plan(std::move(plan)), d_org(std::move(org)) {}
    zezavu::BaseType* ptr_duplicate() override { return new AggArray(*this); }

    bool read(const std::string& dataset) override;

    // Numbers go from each file to the marshaller through the member
    // variable's own streaming serialize, so a selection across many files
    // is never held whole.
    bool serialize(const std::string& dataset, zezavu::ConstraintEvaluator& eval, zezavu::DDS& dds,
                   zezavu::Marshaller& m, bool ce_eval) override;

private:
    void check(size_t got, size_t want) const;

    // Calls f(member variable constrained to its share, index of its first
    // value in the selection, value count, its Part) for each file the selection
    // touches, in order.
    template <class F>
    void each_part(const std::vector<size_t>& start, const std::vector<size_t>& count,
                   const std::vector<ptrdiff_t>& stride, F f);

    // Constrains a member's variable to its share: local indices from
    // local, cnt of them, stride apart, along the outer dimension (when the
    // member has it), and the selection's own along the others.
    void constrain(zezavu::BaseType* mv, const std::vector<size_t>& start, const std::vector<size_t>& count,
                   const std::vector<ptrdiff_t>& stride, size_t local, size_t cnt, size_t st0, size_t inner);

    std::shared_ptr<const Plan> d_plan;
    std::string d_org;  // the variable's name in the member files
};

// A grid whose parts read (and send) themselves.
class AggGrid : public SelfSendingGrid {
public:
    explicit AggGrid(const std::string& n) : SelfSendingGrid(n) {}
    zezavu::BaseType* ptr_duplicate() override { return new AggGrid(*this); }
};

// A new scalar of type t named n, the template of an array's elements; the
// caller owns it.
zezavu::BaseType* new_template(zezavu::Type t, const std::string& n);

}  // namespace ncml
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NCML_READ_H
