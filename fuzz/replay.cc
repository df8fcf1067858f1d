// Runs a fuzz target over every file of the corpus folders given on the
// command line, so that builds without libFuzzer replay it under ctest.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads the whole file in binary and hands it to the target once; a file that cannot be opened
// reaches the target as an empty input. The return of 1 is what run_path adds up as the count of
// inputs.
int run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

// Counts the files replayed under path, descending into folders, or returns -1 when stat fails on
// path or on anything below it, which ends the whole walk; a folder that opendir cannot open
// counts as 0.
int run_path(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "no such corpus: %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) return run_file(path);
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Without this skip each folder would recurse into itself and its parent without end.
            if (name == "." || name == "..") continue;
            const int r = run_path(path + "/" + name);
            if (r < 0) {
                closedir(d);
                return r;
            }
            n += r;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        const int n = run_path(argv[i]);
        // A missing corpus makes the exit status 1, so the run fails rather than replaying fewer
        // inputs.
        if (n < 0) return 1;
        total += n;
    }
    fprintf(stderr, "replayed %d inputs\n", total);
    return 0;
}
