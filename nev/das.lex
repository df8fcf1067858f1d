/* The DAS scanner: keywords, words, quoted strings and comments of the
   Attributes { ... } text. */
%top{
#include <cstdio>
#include <string>
#include "Error.h"
#include "internal/das_parse.h"
}

%{
#include "das.tab.hh"
#define YYSTYPE DASSTYPE

// Nothing the scanner reads is echoed: a server may be writing its response
// to standard output.
#define ECHO do { } while (0)
// A failing scanner (a read error, no memory for its buffer) must not end
// the process.
#define YY_FATAL_ERROR(msg) \
    throw zezavu::Error(zezavu::unknown_error, std::string("Error scanning DAS object text: ") + (msg))

#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"

using zezavu::internal::DasParseState;

namespace {

// Long runs (words, quoted strings, comments, blanks) are matched in pieces
// of at most this many characters: flex matches a token again from its start
// each time it reads more input, which for one huge token would take time
// growing with the square of its length.
const int kChunk = 256;

// Keeps the text of a word or keyword for the parser and remembers it as
// the context of a later syntax error.
const char* keep(DasParseState* st, const char* text) {
    st->words.emplace_back(text);
    st->last_word = st->words.back();
    st->have_word = true;
    return st->words.back().c_str();
}

void warn_ignored(DasParseState* st, unsigned char c) {
    if (st->ignored.report())
        fprintf(stderr, "Character '%s' (%d) is not allowed.", zezavu::internal::ShownChar(c).c_str(), static_cast<int>(c));
}

[[noreturn]] void nul_in_quote(const DasParseState* st) {
    throw zezavu::Error(zezavu::unknown_error,
                        "Error scanning DAS object text: A NUL character inside a quoted string (starts on line " +
                            std::to_string(st->quote_start) + ")\n");
}

}  // namespace
%}

%option prefix="das"
%option reentrant bison-bridge
%option extra-type="zezavu::internal::DasParseState*"
%option noyywrap nounput noinput never-interactive
%option 8bit nodefault

%x quote
%x comment
%x word

FIRST   [-+_/%.\\*:()A-Za-z0-9]
WORDCH  [-+_/%.\\*:()A-Za-z0-9#]
NEVER   [^-+_/%.\\*:()A-Za-z0-9#{};,"\[\] \t\r\n]

%%

Attributes|attributes|ATTRIBUTES        { yylval->text = keep(yyextra, yytext); return SCAN_ATTR; }
Alias|alias|ALIAS                       { yylval->text = keep(yyextra, yytext); return SCAN_ALIAS; }
Byte|byte|BYTE                          { yylval->text = keep(yyextra, yytext); return SCAN_BYTE; }
Int16|int16|INT16                       { yylval->text = keep(yyextra, yytext); return SCAN_INT16; }
UInt16|Uint16|uint16|UINT16             { yylval->text = keep(yyextra, yytext); return SCAN_UINT16; }
Int32|int32|INT32                       { yylval->text = keep(yyextra, yytext); return SCAN_INT32; }
UInt32|Uint32|uint32|UINT32             { yylval->text = keep(yyextra, yytext); return SCAN_UINT32; }
Float32|float32|FLOAT32                 { yylval->text = keep(yyextra, yytext); return SCAN_FLOAT32; }
Float64|float64|FLOAT64                 { yylval->text = keep(yyextra, yytext); return SCAN_FLOAT64; }
String|string|STRING                    { yylval->text = keep(yyextra, yytext); return SCAN_STRING; }
Url|url|URL                             { yylval->text = keep(yyextra, yytext); return SCAN_URL; }
{FIRST}{WORDCH}{0,255}                  {
                                            if (yyleng < kChunk) {
                                                yylval->text = keep(yyextra, yytext);
                                                return SCAN_WORD;
                                            }
                                            yyextra->pending.assign(yytext, yyleng);
                                            BEGIN(word);
                                        }
[{};,]                                  { return yytext[0]; }
[ \t\r]{1,256}                          ;
\n                                      { ++yyextra->das_line_num; }
"#"                                     { BEGIN(comment); }
\"                                      {
                                            yyextra->quote_start = yyextra->das_line_num;
                                            yyextra->pending = "\"";
                                            BEGIN(quote);
                                        }
[\[\]]                                  ;
{NEVER}                                 { warn_ignored(yyextra, static_cast<unsigned char>(yytext[0])); }

<word>{WORDCH}{1,256}                   {
                                            yyextra->pending.append(yytext, yyleng);
                                            if (yyleng < kChunk) {
                                                BEGIN(INITIAL);
                                                yylval->text = keep(yyextra, yyextra->pending.c_str());
                                                return SCAN_WORD;
                                            }
                                        }
<word>.|\n                              {
                                            yyless(0);
                                            BEGIN(INITIAL);
                                            yylval->text = keep(yyextra, yyextra->pending.c_str());
                                            return SCAN_WORD;
                                        }
<word><<EOF>>                           {
                                            BEGIN(INITIAL);
                                            yylval->text = keep(yyextra, yyextra->pending.c_str());
                                            return SCAN_WORD;
                                        }

<comment>[^\n]{1,256}                   ;
<comment>\n                             { ++yyextra->das_line_num; BEGIN(INITIAL); }

<quote>[^"\\\n\0]{1,256}                { yyextra->pending.append(yytext, yyleng); }
<quote>\n                               { ++yyextra->das_line_num; yyextra->pending += '\n'; }
<quote>\0|\\\0                           { nul_in_quote(yyextra); }
<quote>\\(.|\n)                         {
                                            if (yytext[1] == '\n') ++yyextra->das_line_num;
                                            yyextra->pending.append(yytext, yyleng);
                                        }
<quote>\\                               { yyextra->pending += '\\'; }
<quote>\"                               {
                                            yyextra->pending += '"';
                                            BEGIN(INITIAL);
                                            yylval->text = keep(yyextra, yyextra->pending.c_str());
                                            return SCAN_WORD;
                                        }
<quote><<EOF>>                          {
                                            throw zezavu::Error(zezavu::unknown_error,
                                                "Error scanning DAS object text: Unterminated quote (starts on line "
                                                + std::to_string(yyextra->quote_start) + ")\n");
                                        }

%%
