/* The DDS text scanner. */
%top{
#include <cstdio>
#include <string>
#include "Error.h"
#include "internal/dds_parse.h"
}

%{
#include "dds.tab.hh"
#define YYSTYPE DDSSTYPE

// A server may be writing its response to standard output: whatever the
// scanner would echo is dropped.
#define ECHO do { } while (0)
#define YY_FATAL_ERROR(msg) \
    throw zezavu::Error(zezavu::unknown_error, std::string("Error scanning DDS object text: ") + (msg))

// A line at a time: a data response goes on with binary values after its
// "Data:" line, and those must stay in the stream for the decoder. The
// scanner stops at that line's newline, so it never asks for more.
#define YY_INPUT(buf, result, max_size)                                        \
    do {                                                                       \
        size_t n_ = 0;                                                         \
        int c_ = 0;                                                            \
        while (n_ < static_cast<size_t>(max_size) && (c_ = getc(yyin)) != EOF) { \
            buf[n_++] = static_cast<char>(c_);                                 \
            if (c_ == '\n') break;                                             \
        }                                                                      \
        if (n_ == 0 && ferror(yyin))                                           \
            YY_FATAL_ERROR("input in flex scanner failed");                    \
        result = n_;                                                           \
    } while (0)

#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"

using zezavu::internal::DdsParseState;

namespace {

// A token's text, kept for the parser (which cuts it to its length).
const char* keep(DdsParseState* st, const char* text) {
    std::string w(text);
    if (w.size() > zezavu::internal::kMaxRawWord) w.resize(zezavu::internal::kMaxRawWord);
    st->words.push_back(w);
    st->last_word = w.substr(0, zezavu::internal::kMaxWord);
    return st->words.back().c_str();
}

}  // namespace

#define WORD_TOKEN(tok) do { yylval->word = keep(yyextra, yytext); return (tok); } while (0)
%}

%option prefix="dds"
%option reentrant bison-bridge
%option extra-type="zezavu::internal::DdsParseState*"
%option noyywrap nounput noinput
%option 8bit nodefault

%x comment
%x longword

WCHAR   [-+a-zA-Z0-9_/%.\\*#]
WORD    [-+a-zA-Z0-9_/%.\\*]{WCHAR}{0,764}
NEVER   [^-+a-zA-Z0-9_/%.\\*#{}\[\]:;=(), \t\r\n]

%%

"{"|"}"|"["|"]"|":"|";"|"="     { yyextra->last_word = yytext; return yytext[0]; }

DATASET|Dataset|dataset         WORD_TOKEN(SCAN_DATASET);
LIST|List|list                  WORD_TOKEN(SCAN_LIST);
SEQUENCE|Sequence|sequence      WORD_TOKEN(SCAN_SEQUENCE);
STRUCTURE|Structure|structure   WORD_TOKEN(SCAN_STRUCTURE);
GRID|Grid|grid                  WORD_TOKEN(SCAN_GRID);
BYTE|Byte|byte                  WORD_TOKEN(SCAN_BYTE);
INT16|Int16|int16               WORD_TOKEN(SCAN_INT16);
UINT16|UInt16|uint16            WORD_TOKEN(SCAN_UINT16);
INT32|Int32|int32               WORD_TOKEN(SCAN_INT32);
UINT32|UInt32|uint32            WORD_TOKEN(SCAN_UINT32);
FLOAT32|Float32|float32         WORD_TOKEN(SCAN_FLOAT32);
FLOAT64|Float64|float64         WORD_TOKEN(SCAN_FLOAT64);
STRING|String|string            WORD_TOKEN(SCAN_STRING);
URL|Url|url                     WORD_TOKEN(SCAN_URL);

"Data:"\r?\n                    { yyterminate(); }

{WORD}                          {
                                    // Only the first 765 characters are kept; the rest
                                    // of a longer word is skipped in pieces, so that a
                                    // huge word costs linear time.
                                    if (static_cast<size_t>(yyleng) == zezavu::internal::kMaxRawWord) BEGIN(longword);
                                    WORD_TOKEN(SCAN_WORD);
                                }
<longword>{WCHAR}{1,256}        ;
<longword>.|\n                  { yyless(0); BEGIN(INITIAL); }
<longword><<EOF>>               { yyextra->line = 1; BEGIN(INITIAL); yyterminate(); }

[ \t\r]+                        ;
\n                              { ++yyextra->line; }
"#"                             { BEGIN(comment); }
[(),]                           { ECHO; }
{NEVER}                         {
                                    if (yyextra->ignored.report())
                                        fprintf(stderr, "Character `%s' is not allowed and has been ignored\n",
                                                zezavu::internal::ShownChar(static_cast<unsigned char>(yytext[0])).c_str());
                                }
<INITIAL><<EOF>>                { yyextra->line = 1; yyterminate(); }

<comment>[^\n]*                 ;
<comment>\n                     { ++yyextra->line; BEGIN(INITIAL); }
<comment><<EOF>>                { yyextra->line = 1; BEGIN(INITIAL); yyterminate(); }

%%
