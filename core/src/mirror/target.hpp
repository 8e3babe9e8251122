// Where a mirror keeps its files: a small interface over a folder (another disk, a mounted
// share) or a remote host, so the push and the recovery never know which. Names are
// relative, "/"-separated and never contain "..": the target joins them to its own base.
// `put` writes the whole content under a name that nobody reads yet (a temporary one);
// only `rename` makes it visible, replacing what stands there, so a reader never sees half
// a file. `put_objects` does the same for a batch of objects, which a remote target sends
// without waiting for each answer. A target is used by one thread at a time; a push that
// has many objects to send may ask it for further connections to the same place
// (`another`), one per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::mirror {

namespace fs = std::filesystem;

// One object of a batch: the local file, the temporary name it is written under and the
// name it is renamed to once whole; `label` names it in a failure ("object of src/a.c").
struct Upload {
    fs::path source;
    std::string temp;
    std::string name;
    std::string label;
};

// Told of each upload of a batch (its index) once it stands at its name; false stops the
// batch early (another connection failed), leaving the rest unsent.
using Landed = std::function<bool(std::size_t)>;

class Target {
public:
    virtual ~Target() = default;

    // The target as a person names it (a folder path or an sftp:// address).
    virtual std::string describe() const = 0;

    // Checks that the target is there and reachable; a folder target never creates its own
    // base (an unmounted disk must not turn into a folder on the system disk).
    virtual Status connect() = 0;

    // Makes the folder `name` and its missing parents below the base.
    virtual Status make_dir(std::string_view name) = 0;
    // Writes the content of the local file `source` as `name`, creating or truncating it.
    virtual Status put(std::string_view name, const fs::path& source) = 0;
    // Writes `data` as `name`, creating or truncating it.
    virtual Status put_bytes(std::string_view name, std::string_view data) = 0;
    // Moves `from` onto `to` in one step, replacing `to`; where a server cannot replace, a
    // `to` already there is kept and `from` removed (every name in a mirror stands for one
    // content, so both are the same file).
    virtual Status rename(std::string_view from, std::string_view to) = 0;
    // Removes the file `name`; a missing one is fine.
    virtual Status remove(std::string_view name) = 0;
    // The names of the entries of folder `name`; an empty list when it does not exist.
    virtual Result<std::vector<std::string>> list(std::string_view name) = 0;
    virtual Result<bool> exists(std::string_view name) = 0;
    // Puts each upload of `batch` at its name through its temporary name: an object is
    // renamed only once it was written whole, so a batch cut off anywhere leaves at its
    // name nothing but whole objects, and at worst temporary files. The first failure
    // stops the batch and is returned prefixed with the upload's label. Here one object
    // after the other through `put` and `rename`.
    virtual Status put_objects(std::span<const Upload> batch, const Landed& landed);
    // Makes what was written so far durable before a manifest names it.
    virtual Status sync() = 0;
    // Copies `name` into the local file `dest` (created or truncated).
    virtual Status read(std::string_view name, const fs::path& dest) = 0;
    // The whole content of `name`, refused above `limit` bytes.
    virtual Result<std::string> read_bytes(std::string_view name, std::uint64_t limit) = 0;

    // How many connections a push may use side by side for objects; 1 where more would
    // gain nothing (a local disk) or where the target cannot make another.
    virtual std::size_t connections() const { return 1; }
    // A new target to the same place, not yet connected, for another thread to use.
    virtual Result<std::unique_ptr<Target>> another() const { return fail(describe() + " takes one connection"); }
};

// Connections to a remote mirror a push uses side by side when nothing else is set: each
// costs the server one more session, and past a few the round trips no longer dominate.
inline constexpr unsigned kDefaultConnections = 4;
inline constexpr unsigned kMaxConnections = 16;

// How to reach a target: its text and, for a remote one, the key and host-key files a
// person named (never a password).
struct TargetSpec {
    std::string target;                      // a folder path or sftp://[user@]host[:port]/path
    std::optional<std::string> identity;     // a private key file
    std::optional<std::string> known_hosts;  // a known-hosts file
    std::optional<unsigned> connections;     // side by side for a remote push; the default when unset
};

bool is_sftp(std::string_view target);

// The target of `given`, not yet connected.
Result<std::unique_ptr<Target>> open_target(const TargetSpec& given);

std::unique_ptr<Target> folder_target(const fs::path& base);
// sftp://[user@]host[:port]/path, the path absolute on the server.
Result<std::unique_ptr<Target>> sftp_target(const TargetSpec& given);

}  // namespace tarnwick::mirror
