// The outputs a server knows, and the facts of a kind looked up through
// them.
//
// A new output is one new file in this folder (a class deriving from
// Output, with a function returning its one instance, declared in
// Output.h), one value in RequestKind and one line in kOutputs below.
#include "outputs/Output.h"

#include <zezavu.h>

#include <cstdio>

namespace zezavu_server {

using namespace zezavu;

namespace {

struct Registration {
    RequestKind kind;
    const Output& (*output)();
};

const Registration kOutputs[] = {
    {RequestKind::dds, dds_output},
    {RequestKind::das, das_output},
    {RequestKind::ddx, ddx_output},
    {RequestKind::data, dat_output},
    {RequestKind::csv, csv_output},
    {RequestKind::nc, nc_output},
    {RequestKind::json, json_output},
    {RequestKind::png, png_output},
};

}  // namespace

const Output& output_of(RequestKind kind) {
    for (const Registration& r : kOutputs)
        if (r.kind == kind) return r.output();
    throw InternalErr(__FILE__, __LINE__, "A request kind without an output.");
}

bool kind_from_name(const std::string& word, RequestKind& kind) {
    for (const Registration& r : kOutputs)
        if (r.output().named(word)) {
            kind = r.kind;
            return true;
        }
    return false;
}

std::vector<const Output*> all_outputs() {
    std::vector<const Output*> out;
    for (const Registration& r : kOutputs) out.push_back(&r.output());
    return out;
}

const char* suffix_of(RequestKind kind) { return output_of(kind).suffix(); }

const char* content_type(RequestKind kind) { return output_of(kind).content_type(); }

std::string Output::download_name(const Answer& answer) const {
    DDS& dds = answer.selection();
    std::string base = dds.get_dataset_name();
    // "sst.nc" is the dataset sst of a netCDF file: the extension says
    // nothing of the download, whose suffix is the kind's.
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0 && base.size() - dot <= 5) base.erase(dot);
    std::string name = base;
    if (!answer.expression().empty()) {
        int listed = 0, more = 0;
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
            if (!answer.function_result() && !(*i)->send_p()) continue;
            if (listed < 4) {
                name += "_" + (*i)->name();
                ++listed;
            }
            else {
                ++more;
            }
        }
        if (more) name += "_and_" + std::to_string(more) + "_more";
        uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : answer.expression()) h = (h ^ c) * 16777619u;
        char digest[16];
        snprintf(digest, sizeof digest, "_%08x", static_cast<unsigned>(h));
        name += digest;
    }
    return name + "." + suffix();
}

std::string Output::describe(DDS&, bool) const { return std::string(); }

bool Output::length(const Answer&, uint64_t&) const { return false; }

void Output::split_options(const std::string& query, std::string& ce, std::string& options) const {
    ce = query;
    options.clear();
}

std::string Output::etag(const std::string& dataset_etag, const std::string&) const { return dataset_etag; }

}  // namespace zezavu_server
