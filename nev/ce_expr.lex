/* The constraint-expression scanner: words, quoted strings, the relational
   operators and the punctuation of projections, selections and calls. */
%top{
#include <cstdio>
#include <string>
#include "Error.h"
#include "internal/ce_expr_parse.h"
}

%{
#include "ce_expr.tab.hh"
#define YYSTYPE CE_EXPRSTYPE

#include "escaping.h"

// Nothing the scanner reads is echoed: a server may be writing its response
// to standard output.
#define ECHO do { } while (0)
// A failing scanner (no memory for its buffer) must not end the process.
#define YY_FATAL_ERROR(msg) \
    throw zezavu::Error(zezavu::unknown_error, std::string("Error scanning constraint expression text: ") + (msg))

#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"

using zezavu::internal::CeParseState;

namespace {

// The longest word the grammar sees; longer ones are cut.
const std::string::size_type kMaxWord = 255;

const char* keep_word(CeParseState* st, const char* text) {
    std::string word = zezavu::www2id(text, "%", "");
    if (word.size() > kMaxWord) word.resize(kMaxWord);
    st->words.push_back(std::move(word));
    return st->words.back().c_str();
}

// A quoted string: its escapes decoded, its quotes removed; backslashes
// stay.
std::string* keep_string(CeParseState* st) {
    std::string text = zezavu::www2id(st->quoted, "%", "");
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    st->strings.push_back(std::move(text));
    return &st->strings.back();
}

}  // namespace
%}

%option prefix="ce_expr"
%option reentrant bison-bridge
%option extra-type="zezavu::internal::CeParseState*"
%option noyywrap nounput noinput never-interactive
%option 8bit nodefault

%x quote

FIRST   [-+_/%.\\A-Za-z0-9]
WORDCH  [-+_/%.\\A-Za-z0-9#]
NEVER   [^-+_/%.\\A-Za-z0-9#~\[\]:,&(){}=!<>" \t\r\n]

%%

[\[\]:,&(){}]               { return yytext[0]; }
{FIRST}{WORDCH}*            { yylval->id = keep_word(yyextra, yytext); return SCAN_WORD; }
"="                         { yylval->op = SCAN_EQUAL; return SCAN_EQUAL; }
"!="                        { yylval->op = SCAN_NOT_EQUAL; return SCAN_NOT_EQUAL; }
">"                         { yylval->op = SCAN_GREATER; return SCAN_GREATER; }
">="                        { yylval->op = SCAN_GREATER_EQL; return SCAN_GREATER_EQL; }
"<"                         { yylval->op = SCAN_LESS; return SCAN_LESS; }
"<="                        { yylval->op = SCAN_LESS_EQL; return SCAN_LESS_EQL; }
"=~"                        { yylval->op = SCAN_REGEXP; return SCAN_REGEXP; }
[ \t\r\n]+                  ;
\"                          { yyextra->quoted = "\""; BEGIN(quote); }
[#~]                        { ECHO; }
"!"|{NEVER}                 {
                                if (yyextra->ignored.report())
                                    fprintf(stderr, "Character `%s' is not allowed and has been ignored\n",
                                            zezavu::internal::ShownChar(static_cast<unsigned char>(yytext[0])).c_str());
                            }
<INITIAL><<EOF>>            { yyterminate(); }

<quote>[^"\\]+              { yyextra->quoted.append(yytext, yyleng); }
<quote>\\(.|\n)             { yyextra->quoted.append(yytext, yyleng); }
<quote>\\                   { yyextra->quoted += '\\'; }
<quote>\"                   {
                                yyextra->quoted += '"';
                                BEGIN(INITIAL);
                                yylval->val.type = zezavu::vorn_str_c;
                                yylval->val.v.s = keep_string(yyextra);
                                return SCAN_STR;
                            }
<quote><<EOF>>              {
                                throw zezavu::Error(zezavu::unknown_error,
                                    "Error scanning constraint expression text: Unterminated quote\n");
                            }

%%
