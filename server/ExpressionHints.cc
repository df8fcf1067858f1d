// What a request's expression likely meant: the variable nearest a name
// that is not there, warnings on a selection that will not do what it looks
// like, and patterns compiled before the first byte goes out.
#include "ExpressionHints.h"

#include <zezavu.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zezavu_server {

using namespace zezavu;

namespace {

// Splits text at the top-level occurrences of sep: outside quotes,
// brackets, braces and parentheses.
std::vector<std::string> split_top(const std::string& text, char sep) {
    std::vector<std::string> parts(1);
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // An escaped character is the string's, kept with its backslash.
            if (c == '\\' && i + 1 < text.size()) {
                parts.back() += c;
                c = text[++i];
            }
            else if (c == '"') {
                quoted = false;
            }
        }
        else if (c == '"') {
            quoted = true;
        }
        else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        }
        else if (c == ']' || c == ')' || c == '}') {
            --depth;
        }
        else if (c == sep && depth == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool is_number(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    strtod(s.c_str(), &end);
    return end && *end == '\0';
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// How far name is from candidate: the edit distance, or 1 when one is a
// prefix of the other ("temp" for "temperature" is a near miss too).
size_t name_distance(const std::string& name, const std::string& candidate) {
    size_t d = edit_distance(name, candidate);
    if (candidate.compare(0, name.size(), name) == 0 || name.compare(0, candidate.size(), candidate) == 0)
        d = std::min<size_t>(d, 1);
    return d;
}

bool near_enough(size_t distance, const std::string& name) {
    return distance <= std::max<size_t>(2, name.size() / 2);
}

// The member of container closest to name, as " (did you mean PATH?)", or "".
std::string closest_member(BaseType* container, const std::string& path, const std::string& name) {
    Constructor* c = dynamic_cast<Constructor*>(container);
    if (!c) return std::string();
    std::string best;
    size_t best_distance = std::string::npos;
    for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) {
        const std::string& n = (*i)->name();
        const size_t d = name_distance(name, n);
        if (d < best_distance) {
            best_distance = d;
            best = n;
        }
    }
    if (best.empty() || !near_enough(best_distance, name)) return std::string();
    return " (did you mean " + path + "." + id2www_ce(best) + "?)";
}

// Every variable of vars and of their members, as the paths a constraint
// names them by, with their own names.
void variable_paths(Vars_iter begin, Vars_iter end, const std::string& prefix,
                    std::vector<std::pair<std::string, std::string>>& out) {
    for (Vars_iter i = begin; i != end; ++i) {
        const std::string path = prefix + id2www_ce((*i)->name());
        out.emplace_back(path, (*i)->name());
        if (Constructor* c = dynamic_cast<Constructor*>(*i)) variable_paths(c->var_begin(), c->var_end(), path + ".", out);
    }
}

// The words of a selection clause that stand where a variable may: outside
// quotes, between operators, parentheses, braces and commas, with an
// index ("a[0]") dropped; a function's name is not one of them.
std::vector<std::string> clause_words(const std::string& clause) {
    std::vector<std::string> words;
    std::string word;
    auto finish = [&](size_t next) {
        std::string w = word.substr(0, word.find('['));
        word.clear();
        size_t i = next;
        while (i < clause.size() && std::isspace(static_cast<unsigned char>(clause[i]))) ++i;
        // A word that starts as a number does (a date, "2023-01-05") is a value.
        const size_t digit = w.find_first_not_of("+-");
        if (w.empty() || is_number(w) || (digit < w.size() && std::isdigit(static_cast<unsigned char>(w[digit]))) ||
            (i < clause.size() && clause[i] == '('))
            return;
        words.push_back(w);
    };
    bool quoted = false;
    for (size_t i = 0; i < clause.size(); ++i) {
        const char c = clause[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (std::isspace(static_cast<unsigned char>(c)) || strchr("<>=!~(){},", c))
            finish(i);
        else
            word += c;
    }
    finish(clause.size());
    return words;
}

}  // namespace

// The variable of dds closest to word (a path with or without its
// containers), as " (did you mean PATH?)", or "": a member is found by its
// own name as well as by its whole path, so "temp" finds "stations.temp".
std::string closest_variable(DDS& dds, const std::string& word) {
    const size_t dot = word.rfind('.');
    if (dot != std::string::npos && dot > 0)
        if (BaseType* container = dds.var(www2id(word.substr(0, dot))))
            return closest_member(container, word.substr(0, dot), www2id(word.substr(dot + 1)));
    const std::string leaf = www2id(dot == std::string::npos ? word : word.substr(dot + 1));
    std::vector<std::pair<std::string, std::string>> paths;
    variable_paths(dds.var_begin(), dds.var_end(), "", paths);
    std::string best;
    size_t best_distance = std::string::npos;
    for (const auto& p : paths) {
        const size_t d = std::min(name_distance(word, p.first), name_distance(leaf, p.second));
        if (d < best_distance) {
            best_distance = d;
            best = p.first;
        }
    }
    if (best.empty() || !near_enough(best_distance, leaf)) return std::string();
    return " (did you mean " + best + "?)";
}

// Warnings on the selection of a request: a word that names no variable is
// compared as a string, which a person rarely means when it looks like a
// field path; a String column compared with a number matches no row.
std::vector<std::string> selection_warnings(DDS& dds, const std::string& ce) {
    std::vector<std::string> out;
    std::vector<std::string> clauses = split_top(ce, '&');
    if (clauses.size() < 2) return out;
    static const char* const kOperators[] = {"<=", ">=", "!=", "=~", "<", ">", "="};
    for (size_t k = 1; k < clauses.size(); ++k) {
        const std::string clause = trimmed(clauses[k]);
        if (clause.empty()) continue;
        // Every word, on either side and in a function's arguments: one
        // that names nothing is taken as text, so a misspelt or half-typed
        // name quietly selects nothing.
        const bool call = clause.find('(') != std::string::npos;
        for (const std::string& word : clause_words(clause)) {
            if (dds.var(www2id(word))) continue;
            out.push_back(word + " names no variable of this dataset" + closest_variable(dds, word) +
                          (call ? ": the function is given it as the text \"" : ": the selection compares it as the text \"") +
                          word + "\", so the clause " + clause + " matches nothing it was meant to.");
        }
        if (call || clause.find('{') != std::string::npos) continue;
        // The first operator outside quotes.
        size_t at = std::string::npos, width = 0;
        bool quoted = false;
        for (size_t i = 0; i < clause.size() && at == std::string::npos; ++i) {
            if (clause[i] == '\\' && quoted) {
                ++i;
                continue;
            }
            if (clause[i] == '"') quoted = !quoted;
            if (quoted) continue;
            for (const char* op : kOperators)
                if (clause.compare(i, strlen(op), op) == 0) {
                    at = i;
                    width = strlen(op);
                    break;
                }
        }
        if (at == std::string::npos) continue;
        const std::string sides[2] = {trimmed(clause.substr(0, at)), trimmed(clause.substr(at + width))};
        BaseType* vars[2] = {nullptr, nullptr};
        for (int side = 0; side < 2; ++side) {
            const std::string& word = sides[side];
            if (!word.empty() && word[0] != '"' && !is_number(word)) vars[side] = dds.var(www2id(word));
        }
        for (int side = 0; side < 2; ++side) {
            BaseType* v = vars[side];
            const std::string& other = sides[1 - side];
            if (v && (v->type() == vorn_str_c || v->type() == vorn_url_c) && is_number(other))
                out.push_back(sides[side] + " holds text and is compared with the number " + other +
                              ", which no text equals: no row matches " + clause + " (quote the number, \"" + other +
                              "\", to compare it as text).");
        }
    }
    return out;
}

// Compiles the pattern of each `=~` clause that is a quoted string, so that
// a pattern that does not compile fails the request before its first byte
// (a sequence tests its selection only while its rows are written).
void check_patterns(const std::string& ce) {
    std::vector<std::string> clauses = split_top(ce, '&');
    for (size_t k = 1; k < clauses.size(); ++k) {
        const std::string clause = trimmed(clauses[k]);
        bool quoted = false;
        size_t at = std::string::npos;
        for (size_t i = 0; i + 1 < clause.size(); ++i) {
            if (quoted && clause[i] == '\\') {
                ++i;
                continue;
            }
            if (clause[i] == '"') quoted = !quoted;
            if (!quoted && clause[i] == '=' && clause[i + 1] == '~') {
                at = i;
                break;
            }
        }
        if (at == std::string::npos) continue;
        const std::string right = trimmed(clause.substr(at + 2));
        if (right.size() < 2 || right.front() != '"' || right.back() != '"') continue;
        // As the expression's scanner keeps a quoted string: backslashes
        // and all, %XX escapes decoded.
        Regex compiled(www2id(right.substr(1, right.size() - 2), "%", ""));
    }
}

}  // namespace zezavu_server
