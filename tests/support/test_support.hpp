// Helpers shared by the tests: temporary project folders, small file fixtures and a
// runner that drives the built engine executable over its standard streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with everything in it
// (read-only entries included) when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

// Creates missing parent directories; replaces existing content.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// `size` pseudo-random bytes (the same for the same seed): content no compressor shrinks,
// so the store keeps it plain whatever the file is called.
std::string incompressible(std::size_t size, unsigned seed = 1);

// Relative path -> content of every regular file below `root`, skipping `.tarnwick/`.
std::map<std::string, std::string> tree_contents(const fs::path& root);

struct EngineRun {
    std::string out;
    std::string err;
    int exit_code = -1;
    bool timed_out = false;  // killed with SIGKILL when its time ran out
};

// Runs the built engine with `args`, feeding `input` on standard input; extra environment
// variables are added to the test's own.
EngineRun run_engine(const std::string& input, const std::vector<std::string>& args = {},
                     const std::map<std::string, std::string>& env = {});

struct EngineOptions {
    std::map<std::string, std::string> env;
    fs::path cwd;                        // the test's own when empty
    std::chrono::milliseconds limit{0};  // no limit when 0
};
// The same, run in `cwd` and killed if it outlives `limit`.
EngineRun run_engine(const std::string& input, const std::vector<std::string>& args, const EngineOptions& options);

// The same for any executable, started in `cwd` when one is given.
EngineRun run_executable(const std::string& exe, const std::string& input, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {});
EngineRun run_executable(const std::string& exe, const std::string& input, const std::vector<std::string>& args,
                         const EngineOptions& options);

// A project copied to `to` by another process (`cp -a`): a plain opening of the catalogue's
// files here would drop this process's locks on them. The shared memory index and the
// daemon's socket stay behind, as a second process would never see them. `cp`'s run.
EngineRun copy_as_another_process(const fs::path& root, const fs::path& to);

// The path of the engine executable under test.
std::string engine_path();

// JSON string literal of `text` (for building requests by hand).
std::string json_quote(const std::string& text);

}  // namespace tarnwick::test
