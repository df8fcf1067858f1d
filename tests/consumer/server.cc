// The README's server: two Int32 variables, both 42, answered through the
// serving library; with --http it serves them over HTTP instead.
#include <zezavu/zezavu.h>
#include <zezavu/server/HttpServer.h>
#include <zezavu/server/Serve.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace zezavu;

// The server's own Int32: read() fetches the value (here, computes it).
class Answer : public Int32 {
public:
    explicit Answer(const std::string& n) : Int32(n) {}
    BaseType* ptr_duplicate() override { return new Answer(*this); }
    bool read(const std::string&) override { return set_value(42); }
};

// The DDS parser makes every Int32 through the factory: each is an Answer.
class Factory : public BaseTypeFactory {
public:
    Int32* NewInt32(const std::string& n = "") const override { return new Answer(n); }
};

// The datasets of this server: one, "example".
class Example : public zezavu_server::DatasetSource {
public:
    std::vector<std::string> names() const override { return {"example"}; }
    zezavu_server::Dataset open(const std::string& name) const override {
        if (name != "example") throw Error(no_such_file, "No such dataset: " + name);
        zezavu_server::Dataset ds;
        ds.factory.reset(new Factory);
        ds.dds.reset(new DDS(ds.factory.get()));
        std::string decl = "Dataset { Int32 answer; Int32 also; } example;";
        FILE* in = fmemopen(&decl[0], decl.size(), "r");
        ds.dds->parse(in);
        fclose(in);
        return ds;
    }
};

int main(int argc, char** argv) {
    Example source;
    if (argc > 1 && strcmp(argv[1], "--http") == 0) {  // GET /example.dat?answer ...
        zezavu_server::HttpServer server(source);
        server.bind();
        server.run();
        return 0;
    }
    // A data response for the constraint expression in argv[1], or an error object.
    const bool ok = zezavu_server::answer(source, "example", zezavu_server::RequestKind::data,
                                          argc > 1 ? argv[1] : "", stdout);
    return ok ? 0 : 1;
}
