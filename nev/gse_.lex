/* The grid selection scanner: map names, numbers and relational operators,
   as in "23.6<lat<56.0". */
%top{
#include <cstdlib>
#include <cstring>
#include <string>
#include "Error.h"
}

%{
#include "gse_.tab.hh"
#define YYSTYPE GSE_STYPE

// Characters outside the tokens (spaces, quotes, "&") are skipped, never
// echoed: a server may be writing its response to standard output.
#define ECHO do { } while (0)
// A failing scanner must not end the process.
#define YY_FATAL_ERROR(msg) \
    throw zezavu::Error(zezavu::unknown_error, std::string("Error scanning grid selection text: ") + (msg))

#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// The word into the token's fixed buffer, cut to its size.
void store_word(GSE_STYPE* lval, const char* text, size_t len) {
    const size_t n = len < sizeof lval->id - 1 ? len : sizeof lval->id - 1;
    memcpy(lval->id, text, n);
    lval->id[n] = '\0';
}

}  // namespace
%}

%option prefix="gse_"
%option reentrant bison-bridge
%option noyywrap nounput noinput never-interactive
%option 8bit nodefault

SIGN        [-+]
DIGITS      [0-9]+
EXP         [eE]{SIGN}?{DIGITS}
DECIMAL     ({DIGITS}\.[0-9]*|\.{DIGITS})
NAN_INF     [nN][aA][nN]|[iI][nN][fF]
INT         {SIGN}?{DIGITS}
FLOAT       {SIGN}?({DECIMAL}{EXP}?|{DIGITS}{EXP})|{NAN_INF}
WORD        [-+a-zA-Z0-9_/%.\\][-+a-zA-Z0-9_/%.\\#]*

%%

{INT}       { yylval->val = atof(yytext); return SCAN_INT; }
{FLOAT}     { yylval->val = atof(yytext); return SCAN_FLOAT; }
{WORD}      { store_word(yylval, yytext, yyleng); return SCAN_WORD; }
"="         { yylval->op = SCAN_EQUAL; return SCAN_EQUAL; }
"!="        { yylval->op = SCAN_NOT_EQUAL; return SCAN_NOT_EQUAL; }
">"         { yylval->op = SCAN_GREATER; return SCAN_GREATER; }
">="        { yylval->op = SCAN_GREATER_EQL; return SCAN_GREATER_EQL; }
"<"         { yylval->op = SCAN_LESS; return SCAN_LESS; }
"<="        { yylval->op = SCAN_LESS_EQL; return SCAN_LESS_EQL; }
.|\n        ;

%%
