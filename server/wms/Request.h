// A WMS request's parameters and its failures. Parameter names are read
// without regard to case, as OGC services read them; each value is
// percent-decoded on its own, so an escaped '&' or ',' stays in its value.
// A failure is a WmsError carrying one of the exception codes WMS clients
// act on, and goes out as a ServiceExceptionReport.
#ifndef ZEZAVU_SERVER_WMS_REQUEST_H
#define ZEZAVU_SERVER_WMS_REQUEST_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zezavu_server {
namespace wms {

// The exception codes of WMS 1.3.0, and InvalidParameterValue (OGC Web
// Services Common) for a value of a parameter WMS gives no code of its own
// (a BBOX that is no four numbers, a WIDTH past the limit).
enum class Code {
    InvalidFormat,
    InvalidCRS,
    LayerNotDefined,
    StyleNotDefined,
    LayerNotQueryable,
    InvalidPoint,
    CurrentUpdateSequence,
    InvalidUpdateSequence,
    MissingDimensionValue,
    InvalidDimensionValue,
    OperationNotSupported,
    MissingParameterValue,
    InvalidParameterValue,
    NoApplicableCode,
};
const char* code_name(Code c);

class WmsError : public std::runtime_error {
public:
    WmsError(Code code, const std::string& message) : std::runtime_error(message), d_code(code) {}
    Code code() const { return d_code; }
    // 400 for a mistake in the request, 500 when the server failed.
    int status() const { return d_code == Code::NoApplicableCode ? 500 : 400; }

private:
    Code d_code;
};

// The ServiceExceptionReport document for e.
std::string exception_report(const WmsError& e);
constexpr const char* kExceptionType = "application/vnd.ogc.se_xml";

class Params {
public:
    // query: the raw query string of the URL (still percent-encoded).
    explicit Params(const std::string& query);
    bool has(const std::string& key) const;
    // "" when absent.
    std::string get(const std::string& key) const;
    // Throws MissingParameterValue when absent or empty.
    std::string required(const std::string& key) const;
    // A whole number in [lo, hi]; throws MissingParameterValue when absent,
    // InvalidParameterValue when not such a number.
    long integer(const std::string& key, long lo, long hi) const;

private:
    std::map<std::string, std::string> d_values;  // keys upper-cased
};

// Text split at each separator, empty pieces kept.
std::vector<std::string> split(const std::string& text, char separator);
// s upper-cased (ASCII).
std::string upper(std::string s);
// A number; false when text is not one, whole.
bool number(const std::string& text, double& value);

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_REQUEST_H
