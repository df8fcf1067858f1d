/* The error-object scanner. */
%top{
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "Error.h"
#include "internal/error_parse.h"
}

%{
#include "Error.tab.hh"
#define YYSTYPE ERRORSTYPE

// A server may be writing its response to standard output: whatever the
// scanner would echo is dropped.
#define ECHO do { } while (0)
// A scanner failure must not end the process.
#define YY_FATAL_ERROR(msg) throw zezavu::Error(zezavu::unknown_error, std::string(msg))

#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"

using zezavu::internal::ErrorScanState;

namespace {

const char* keep(ErrorScanState* st, const char* text) {
    st->words.emplace_back(text);
    return st->words.back().c_str();
}

}  // namespace
%}

%option prefix="Error"
%option reentrant bison-bridge
%option extra-type="zezavu::internal::ErrorScanState*"
%option noyywrap nounput noinput never-interactive
%option 8bit nodefault

%x quote
%x comment

NEVER   [^a-zA-Z0-9_+,\-./:{};=#" \t\n]

%%

Error|error|ERROR           { yylval->text = keep(yyextra, yytext); return SCAN_ERROR; }
code|Code|CODE              { yylval->text = keep(yyextra, yytext); return SCAN_CODE; }
message|Message|MESSAGE     { yylval->text = keep(yyextra, yytext); return SCAN_MSG; }
[0-9]+                      {
                                // A code that does not fit would be read as another one.
                                errno = 0;
                                const long code = strtol(yytext, nullptr, 10);
                                if (errno == ERANGE || code > INT_MAX)
                                    throw zezavu::Error(zezavu::unknown_error,
                                                        std::string("Error code out of range: ") + yytext + "\n");
                                yylval->integer = static_cast<int>(code);
                                return SCAN_INT;
                            }
[{};=]                      { return yytext[0]; }
[ \t]+                      ;
\n                          { ++yyextra->line; }
"#"                         { BEGIN(comment); }
\"                          { yyextra->quote_start = yyextra->line; yyextra->quoted = "\""; BEGIN(quote); }
[a-zA-Z_+,\-./:]            { ECHO; }
{NEVER}                     {
                                if (yyextra->ignored.report())
                                    fprintf(stderr,
                                            "Character `%s' is not allowed (except within quotes) and has been ignored\n",
                                            zezavu::internal::ShownChar(static_cast<unsigned char>(yytext[0])).c_str());
                            }
<INITIAL><<EOF>>            { yyextra->line = 1; yyterminate(); }

<comment>[^\n]*             ;
<comment>\n                 { ++yyextra->line; BEGIN(INITIAL); }
<comment><<EOF>>            { yyextra->line = 1; yyterminate(); }

<quote>[^"\\\n\0]+          { yyextra->quoted.append(yytext, yyleng); }
<quote>\n                   { ++yyextra->line; yyextra->quoted += '\n'; }
<quote>\0|\\\0               {
                                // The message would be cut there: refused rather than kept short.
                                throw zezavu::Error(zezavu::unknown_error,
                                    "A NUL character inside a quoted string (starts on line " +
                                    std::to_string(yyextra->quote_start) + ")\n");
                            }
<quote>\\(.|\n)             { if (yytext[1] == '\n') ++yyextra->line; yyextra->quoted += yytext; }
<quote>\\                   { yyextra->quoted += yytext; }
<quote>\"                   {
                                yyextra->quoted += '"';
                                BEGIN(INITIAL);
                                yylval->text = keep(yyextra, yyextra->quoted.c_str());
                                return SCAN_STR;
                            }
<quote><<EOF>>              {
                                std::string msg = "Unterminated quote (starts on line ";
                                msg += std::to_string(yyextra->quote_start) + ")\n";
                                throw zezavu::Error(zezavu::unknown_error, msg);
                            }

%%
