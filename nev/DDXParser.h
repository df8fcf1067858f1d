#ifndef ZEZAVU_DDXPARSER_H
#define ZEZAVU_DDXPARSER_H

#include <cstdio>
#include <map>
#include <memory>
#include <stack>
#include <string>

#include "BaseType.h"
#include "Error.h"

// libxml2's own types, so that this header does not need libxml2's.
struct _xmlParserCtxt;
struct _xmlEntity;

namespace zezavu {

class AttrTable;
class BaseTypeFactory;
class DDS;

// Thrown when a DDX document cannot be read; the message carries every
// problem found, each with its line number.
class DDXParseFailed : public Error {
public:
    explicit DDXParseFailed(const std::string& msg);
};

// Reads a DDX document (the XML form of a dataset: its variables, their
// attributes and the global attributes) into a DDS, through libxml2's SAX
// interface. The parser never loads a DTD, an external entity or anything
// else a document names. One parse at a time per object; separate objects
// may parse at the same time in different threads.
class DDXParser {
public:
    // The factory is borrowed; it makes every variable the parser creates.
    explicit DDXParser(BaseTypeFactory* factory);
    DDXParser(const DDXParser&) = delete;
    DDXParser& operator=(const DDXParser&) = delete;
    ~DDXParser();

    // Parses the file named document into dest_dds: the dataset name, the
    // top-level variables (appended to those it holds) and the global
    // attributes. The dataBLOB href goes into *blob when blob is not null.
    // A file that cannot be read or a bad document throws DDXParseFailed.
    void intern(const std::string& document, DDS* dest_dds, std::string* blob);
    // The same from a stream, which stays open. An empty stream changes
    // nothing; a null stream, or one at its end or in error, throws
    // InternalErr.
    void intern_stream(FILE* in, DDS* dest_dds, std::string* blob);

private:
    enum ParseState {
        parser_start = 0,
        inside_dataset = 1,
        inside_attribute_container = 2,
        inside_attribute = 3,
        inside_attribute_value = 4,
        inside_alias = 5,
        inside_simple_type = 6,
        inside_array = 7,
        inside_dimension = 8,
        inside_grid = 9,
        inside_map = 10,
        inside_structure = 11,
        inside_sequence = 12,
        inside_blob_href = 13,
        parser_unknown = 14,
        parser_error = 15
    };

    // The SAX callbacks; p is the DDXParser whose parse is running. None of
    // them lets an exception out into libxml2.
    static _xmlEntity* ddx_get_entity(void* p, const unsigned char* name);
    static void ddx_start_document(void* p);
    static void ddx_end_document(void* p);
    static void ddx_start_element(void* p, const unsigned char* name, const unsigned char** attrs);
    static void ddx_end_element(void* p, const unsigned char* name);
    static void characters(void* p, const unsigned char* ch, int len);
    // Records a message (with its line number) and puts the parse in the
    // error state; also receives libxml2's warnings and errors.
    static void ddx_fatal_error(void* p, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Parses what follows first (the first_len bytes already read) from in;
    // from_file chooses the exception of a setup failure.
    void parse_stream(FILE* in, const char* first, int first_len, const std::string& doc_name, bool from_file,
                      DDS* dest_dds, std::string* blob);
    void cleanup_parse(_xmlParserCtxt* context);
    void reset();

    void set_state(ParseState state);
    ParseState get_state() const;
    void pop_state();

    void start_element(const std::string& name, const unsigned char** attrs);
    void end_element(const std::string& name);
    void end_document();

    void transfer_attrs(const unsigned char** attrs);
    bool check_required_attribute(const std::string& name);
    bool is_attribute_or_alias(const std::string& name, const unsigned char** attrs);
    bool is_variable(const std::string& name, const unsigned char** attrs);
    void process_attribute_element(const unsigned char** attrs);
    void process_attribute_alias(const unsigned char** attrs);
    void process_variable(Type type, ParseState state, const std::string& tag, const unsigned char** attrs);
    void process_dimension(const unsigned char** attrs);
    void process_blob(const unsigned char** attrs);
    void finish_variable(const std::string& tag, Type type, const char* expected);
    // The table on top of at_stack.
    AttrTable* current_table();
    // Takes the variable on top of bt_stack, with its table off at_stack.
    BaseType* pop_variable();

    BaseTypeFactory* d_factory;  // borrowed
    std::stack<ParseState> s;
    // The variables being built. Each is added to its parent as soon as its
    // element starts and then filled in place, so that nothing is copied
    // once per enclosing level; all of them belong to d_top, at the bottom.
    std::stack<BaseType*> bt_stack;
    // Borrowed: the DDS's global table, tables of variables on bt_stack and
    // containers held by those.
    std::stack<AttrTable*> at_stack;
    std::string error_msg;
    // The context of the parse in progress; owned by that parse.
    _xmlParserCtxt* ctxt = nullptr;
    DDS* dds = nullptr;                   // borrowed, during a parse
    std::string* blob_href = nullptr;     // borrowed, during a parse
    std::string vorn_attr_name;
    std::string vorn_attr_type;
    std::string char_data;
    std::map<std::string, std::string> attributes;
    // The structure that collects the top-level variables during a parse;
    // owned, with everything in it.
    std::unique_ptr<BaseType> d_top;
};

}  // namespace zezavu

#endif  // ZEZAVU_DDXPARSER_H
