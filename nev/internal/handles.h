#ifndef ZEZAVU_INTERNAL_HANDLES_H
#define ZEZAVU_INTERNAL_HANDLES_H

#include <cstdio>
#include <memory>

namespace zezavu {
namespace internal {

// Closes what the library itself opened; a caller's FILE* is never put in
// one of these.
struct file_closer {
    void operator()(FILE* fp) const noexcept {
        if (fp) fclose(fp);
    }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Runs a clean-up at scope exit, also when an exception passes through.
template <class F>
class scope_exit {
public:
    explicit scope_exit(F f) : d_f(std::move(f)) {}
    ~scope_exit() { d_f(); }
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;

private:
    F d_f;
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_HANDLES_H
