// Registration, the date-taking grid() and geogrid(), and version(). The
// library's grid() reads numbers only: a clause comparing a time map with
// a date is rewritten with the map's numbers first, and the library
// selects as it does for any number.
#include "functions/Functions.h"

#include <cctype>
#include <memory>
#include <vector>

#include "functions/Axes.h"

using namespace zezavu;

namespace zezavu_server {

namespace {

const char kListGap[] = "                       ";

// The library's answer to version() with the server's functions added
// before its closing tag.
std::string version_list(DDS& dds, const std::string& dataset) {
    std::unique_ptr<BaseType> library(function_version(0, nullptr, dds, dataset));
    std::string text = static_cast<Str&>(*library).value();
    static const char* const kOwn[] = {
        "<function name=\"subset\" version=\"1.0\"/>", "<function name=\"mean\" version=\"1.0\"/>",
        "<function name=\"min\" version=\"1.0\"/>",    "<function name=\"max\" version=\"1.0\"/>",
        "<function name=\"sum\" version=\"1.0\"/>",    "<function name=\"count\" version=\"1.0\"/>",
        "<function name=\"resample\" version=\"1.0\"/>"};
    std::string own;
    for (const char* f : kOwn) own += std::string(f) + kListGap;
    const size_t end = text.rfind("</functions>");
    if (end == std::string::npos) return text;
    return text.insert(end, own);
}

// Calls f with the string arguments from first on rewritten without dates.
BaseType* with_dated_clauses(btp_func f, int first, int argc, BaseType* argv[], DDS& dds, const std::string& dataset) {
    Grid* g = argc > 0 && argv[0] && argv[0]->type() == vorn_grid_c ? dynamic_cast<Grid*>(argv[0]) : nullptr;
    if (!g || argc <= first) return f(argc, argv, dds, dataset);
    std::vector<BaseType*> args(argv, argv + first);
    std::vector<std::unique_ptr<BaseType>> made;
    for (int i = first; i < argc; ++i) {
        if (!argv[i] || argv[i]->type() != vorn_str_c) {
            args.push_back(argv[i]);
            continue;
        }
        for (const std::string& clause : functions::clauses_without_dates(*g, extract_string_argument(argv[i]), dds, dataset)) {
            std::unique_ptr<Str> s(new Str("clause"));
            s->set_value(clause);
            s->set_read_p(true);
            args.push_back(s.get());
            made.push_back(std::move(s));
        }
    }
    return f(static_cast<int>(args.size()), args.data(), dds, dataset);
}

// Whether text calls name: the name not within a longer word, then "(".
bool calls(const std::string& text, const std::string& name) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        size_t end = at + name.size();
        while (end < text.size() && text[end] == ' ') ++end;
        if ((at == 0 || !word(text[at - 1])) && end < text.size() && text[end] == '(') return true;
    }
    return false;
}

// Whether text holds something written as a date: YYYY-MM.
bool has_date(const std::string& text) {
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
    for (size_t i = 0; i + 7 <= text.size(); ++i)
        if (digit(i) && digit(i + 1) && digit(i + 2) && digit(i + 3) && text[i + 4] == '-' && digit(i + 5)) return true;
    return false;
}

}  // namespace

bool reads_coordinates(const std::string& ce) {
    const std::string text = www2id(ce, "%", "");
    if (calls(text, "subset") || calls(text, "resample")) return true;
    return (calls(text, "grid") || calls(text, "geogrid")) && has_date(text);
}

namespace functions {

BaseType* grid(int argc, BaseType* argv[], DDS& dds, const std::string& dataset) {
    return with_dated_clauses(function_grid, 1, argc, argv, dds, dataset);
}

BaseType* geogrid(int argc, BaseType* argv[], DDS& dds, const std::string& dataset) {
    return with_dated_clauses(function_geogrid, 5, argc, argv, dds, dataset);
}

BaseType* version(int, BaseType*[], DDS& dds, const std::string& dataset) {
    std::unique_ptr<Str> s(new Str("version"));
    s->set_value(version_list(dds, dataset));
    return s.release();
}

}  // namespace functions

void register_server_functions(ConstraintEvaluator& eval) {
    eval.add_function("grid", functions::grid);
    eval.add_function("geogrid", functions::geogrid);
    eval.add_function("subset", functions::subset);
    eval.add_function("mean", functions::mean);
    eval.add_function("min", functions::min);
    eval.add_function("max", functions::max);
    eval.add_function("sum", functions::sum);
    eval.add_function("count", functions::count);
    eval.add_function("resample", functions::resample);
    eval.add_function("version", functions::version);
}

}  // namespace zezavu_server
