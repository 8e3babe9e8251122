// A mirror on another machine over SFTP (OpenSSH's server), through libssh. Keys come from
// ssh-agent or ~/.ssh, or the one key file named; the host key must already be in the
// known-hosts file (~/.ssh/known_hosts or the one named): an unknown or changed key is
// refused with its fingerprint, never accepted. Nothing asks for or takes a password.
#include <fcntl.h>
#include <sys/stat.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <charconv>
#include <cstdlib>
#include <functional>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "mirror/sftp_pipeline.hpp"
#include "mirror/target.hpp"

namespace tarnwick::mirror {
namespace {

// Used as the size of both the local read buffer in put and the remote read buffer in read_pieces,
// and as the slice length put_bytes hands out, so no single write exceeds it.
constexpr std::size_t kChunk = 32 * 1024;  // what every SFTP server takes in one write

struct Address {
    std::string user;
    std::string host;
    unsigned port = 22;
    std::string path;
};

Result<Address> parse_address(std::string_view text) {
    constexpr std::string_view scheme = "sftp://";
    std::string_view rest = text.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 == rest.size()) {
        return fail("an sftp mirror needs a folder: sftp://[user@]host[:port]/path");
    }
    Address a;
    a.path = std::string(rest.substr(slash));
    std::string_view authority = rest.substr(0, slash);
    // The last '@' ends the user part; a colon before it would be user:password, which is refused
    // rather than ignored.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        a.user = std::string(authority.substr(0, at));
        if (a.user.find(':') != std::string::npos) return fail("a password never goes into a mirror address");
        authority = authority.substr(at + 1);
    }
    std::string_view port;
    // Bracketed literal: a port is taken only when ']' is directly followed by ':'; other text
    // after ']' is ignored.
    if (authority.starts_with('[')) {  // [::1]:2222
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("malformed host in " + std::string(text));
        a.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else {
        // With no colon, rfind gives npos and substr(0, npos) keeps the whole authority as the
        // host; "host:" leaves port empty, so 22 stays.
        const std::size_t colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (a.host.empty()) return fail("an sftp mirror needs a host: sftp://[user@]host[:port]/path");
    if (!port.empty()) {
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), a.port);
        // from_chars must consume the whole text: "22x" stops early and is refused, as are 0 and
        // values above 65535.
        if (error != std::errc() || end != port.data() + port.size() || a.port == 0 || a.port > 65535) {
            return fail("malformed port in " + std::string(text));
        }
    }
    return a;
}

// Holds one libssh session, its SFTP session and, once a batch needs it, a pipeline channel on the
// same session; every call except connect expects connect to have succeeded, since they all use
// sftp_.
class SftpTarget final : public Target {
public:
    SftpTarget(TargetSpec given, Address address) : spec_(std::move(given)), address_(std::move(address)) {}
    ~SftpTarget() override { disconnect(); }

    std::string describe() const override { return spec_.target; }

    // Objects go through the pipeline without waiting for each answer, but a connection is
    // still one server process and one stream of encryption: several, each on its own
    // thread, share the work out over the machine's cores at both ends.
    std::size_t connections() const override { return spec_.connections.value_or(kDefaultConnections); }
    // The copy gets the same spec and parsed address but no session; its thread must call connect
    // itself.
    Result<std::unique_ptr<Target>> another() const override {
        return std::unique_ptr<Target>(std::make_unique<SftpTarget>(spec_, address_));
    }

    // Starts by tearing down any previous session, so calling it again reconnects. The host key is
    // checked before authenticate runs, so no key is offered to a server whose key is not in the
    // known-hosts file; the base folder is looked up last, so a missing mirror folder fails here
    // rather than on the first write.
    Status connect() override {
        disconnect();
        session_ = ssh_new();
        if (session_ == nullptr) return fail("cannot start an ssh session");
        const int port = static_cast<int>(address_.port);
        // libssh reads SSH_OPTIONS_TIMEOUT as a long number of seconds.
        const long timeout = 30;
        const int no = 0;
        ssh_options_set(session_, SSH_OPTIONS_HOST, address_.host.c_str());
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
        // Many small requests, each waiting for its answer: Nagle would hold every one back.
        const int one = 1;
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &one);
        // What the address and the options say is all that counts: no ~/.ssh/config aliases.
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
        if (!address_.user.empty()) ssh_options_set(session_, SSH_OPTIONS_USER, address_.user.c_str());
        const std::string known = known_hosts_file();
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
        // A named known-hosts file replaces the global one as well, so only the named file can
        // vouch for the host.
        if (spec_.known_hosts) ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
        if (ssh_connect(session_) != SSH_OK) return fail(where() + " is not reachable: " + ssh_get_error(session_));
        if (auto trusted = check_host(known); !trusted) return trusted;
        if (auto in = authenticate(); !in) return in;
        sftp_ = sftp_new(session_);
        if (sftp_ == nullptr || sftp_init(sftp_) != SSH_OK)
            return fail(where() + ": cannot start SFTP: " + ssh_get_error(session_));
        auto st = stat(address_.path);
        if (!st) return fail(st.error());
        if (!*st) return fail("mirror folder " + address_.path + " does not exist on " + address_.host);
        return {};
    }

    // Walks `name` one component at a time: "a/b" makes base/a, then base/a/b. A failed mkdir is
    // accepted whenever stat then finds any entry at that path.
    Status make_dir(std::string_view name) override {
        std::string path = address_.path;
        std::string_view rest = name;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            path.append("/").append(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (sftp_mkdir(sftp_, path.c_str(), 0755) == 0) continue;
            auto st = stat(path);  // already there is fine; servers differ in what they answer then
            if (!st) return fail(st.error());
            if (!*st) return fail(error("cannot make " + path));
        }
        return {};
    }

    Status put(std::string_view name, const fs::path& source) override {
        auto in = base::open_read(source);
        if (!in) return fail(in.error());
        // One buffer per thread, as each target runs on its own thread; the view returned points
        // into it and is written out before `next` is called again.
        static thread_local char buffer[kChunk];
        return write_pieces(name, [&]() -> Result<std::string_view> {
            auto n = base::read_some(in->get(), buffer, sizeof buffer);
            if (!n) return fail(n.error());
            return std::string_view(buffer, *n);
        });
    }

    Status put_bytes(std::string_view name, std::string_view data) override {
        std::size_t done = 0;
        return write_pieces(name, [&]() -> Result<std::string_view> {
            // At done == size, substr gives an empty piece, which ends write_pieces: 70000 bytes
            // go as 32768, 32768 and 4464; empty data still creates an empty file.
            const std::string_view piece = data.substr(done, kChunk);
            done += piece.size();
            return piece;
        });
    }

    Status put_objects(std::span<const Upload> batch, const Landed& landed) override {
        // The pipeline is tried once per connection: a failed start sets without_pipeline_, which
        // only disconnect clears, and later batches go through the one-by-one base version.
        if (!pipeline_ && !without_pipeline_) {
            auto started = SftpPipeline::start(session_, where());
            if (started) {
                pipeline_ = std::move(*started);
            } else {
                without_pipeline_ = true;  // a server that allows no second channel: one by one then
            }
        }
        if (!pipeline_) return Target::put_objects(batch, landed);
        auto sent = pipeline_->upload(
            batch, [this](std::string_view name) { return at(name); }, landed,
            [this](const Upload& u, const std::string& failure) -> Status {
                // Same rule as rename: if the final name already exists, the temporary file is
                // removed and the upload counts as settled; otherwise the server's refusal is
                // returned.
                auto there = stat(at(u.name));
                if (there && *there) return remove(u.temp);
                return fail(failure);
            });
        // Dropping a broken pipeline lets the next batch start a fresh channel, since
        // without_pipeline_ stays false.
        if (pipeline_->broken()) pipeline_.reset();
        return sent;
    }

    // Servers without OpenSSH's posix-rename refuse to replace; every name in a mirror
    // stands for one content, so a `to` already there is the same file.
    Status rename(std::string_view from, std::string_view to) override {
        if (sftp_rename(sftp_, at(from).c_str(), at(to).c_str()) == 0) return {};
        // The failure text is taken before stat, which would replace libssh's last error.
        const std::string failure = error("cannot rename " + at(from));
        auto there = stat(at(to));
        if (there && *there) return remove(from);
        return fail(failure);
    }

    Status remove(std::string_view name) override {
        if (sftp_unlink(sftp_, at(name).c_str()) == 0) return {};
        // Deleting a file that is not there counts as success, as the interface requires.
        if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) return {};
        return fail(error("cannot remove " + at(name)));
    }

    Result<std::vector<std::string>> list(std::string_view name) override {
        std::vector<std::string> names;
        sftp_dir dir = sftp_opendir(sftp_, at(name).c_str());
        if (dir == nullptr) {
            // A missing folder lists as empty; any other open failure is an error.
            if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) return names;
            return fail(error("cannot list " + at(name)));
        }
        while (sftp_attributes entry = sftp_readdir(sftp_, dir)) {
            const std::string_view n = entry->name;
            if (n != "." && n != "..") names.emplace_back(n);
            sftp_attributes_free(entry);
        }
        // sftp_readdir returns null both at the end and on failure; only the end-of-directory flag
        // tells a complete listing from a cut one.
        const bool complete = sftp_dir_eof(dir) != 0;
        sftp_closedir(dir);
        if (!complete) return fail(error("cannot list " + at(name)));
        return names;
    }

    Result<bool> exists(std::string_view name) override { return stat(at(name)); }

    // The server makes its own writes durable; SFTP gives no cheap way to ask for all of them.
    Status sync() override { return {}; }

    Status read(std::string_view name, const fs::path& dest) override {
        // The local file is truncated up front, so a failed read leaves it partly written; closing
        // through out.close() makes a failing close part of the returned status.
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(base::os_failure("cannot create", dest));
        base::UniqueFd out(fd);
        if (auto read = read_pieces(name, [&](std::string_view piece) { return base::write_full(out.get(), piece); });
            !read)
            return read;
        return out.close();
    }

    Result<std::string> read_bytes(std::string_view name, std::uint64_t limit) override {
        std::string out;
        auto read = read_pieces(name, [&](std::string_view piece) -> Status {
            out.append(piece);
            // Checked after appending, so up to limit plus one chunk is held before refusing; a
            // file of exactly `limit` bytes passes.
            if (out.size() > limit) return fail("mirror file " + std::string(name) + " is too large");
            return {};
        });
        if (!read) return fail(read.error());
        return out;
    }

private:
    // Writes `name` from the pieces `next` gives, up to the first empty one; the remote
    // file is closed on every path.
    Status write_pieces(std::string_view name, const std::function<Result<std::string_view>()>& next) {
        // O_TRUNC lets a retried write replace a partial earlier attempt under the same name.
        sftp_file file = sftp_open(sftp_, at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file == nullptr) return fail(error("cannot write " + at(name)));
        for (;;) {
            auto piece = next();
            if (!piece) {
                sftp_close(file);
                return fail(piece.error());
            }
            if (piece->empty()) break;
            if (sftp_write(file, piece->data(), piece->size()) != static_cast<ssize_t>(piece->size())) {
                // Taken before sftp_close, whose own error would otherwise replace the one
                // reported.
                const std::string failure = error("cannot write " + at(name));
                sftp_close(file);
                return fail(failure);
            }
        }
        if (sftp_close(file) != SSH_NO_ERROR) return fail(error("cannot write " + at(name)));
        return {};
    }

    // Reads `name` whole, handing each piece to `take`; the remote file is closed on every path.
    Status read_pieces(std::string_view name, const std::function<Status(std::string_view)>& take) {
        sftp_file file = sftp_open(sftp_, at(name).c_str(), O_RDONLY, 0);
        if (file == nullptr) return fail(error("cannot read " + at(name)));
        static thread_local char buffer[kChunk];
        Status status;
        for (;;) {
            // Negative is an error and zero the end of the file; a `take` failure also stops the
            // loop, and the file is closed on every path.
            const ssize_t n = sftp_read(file, buffer, sizeof buffer);
            if (n < 0) {
                status = fail(error("cannot read " + at(name)));
                break;
            }
            if (n == 0) break;
            status = take(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (!status) break;
        }
        sftp_close(file);
        return status;
    }

    // Used only in messages, as "host:port".
    std::string where() const { return address_.host + ":" + std::to_string(address_.port); }
    std::string at(std::string_view name) const {
        std::string path = address_.path;
        // An empty name stands for the base folder itself.
        if (!name.empty()) path.append("/").append(name);
        return path;
    }

    std::string known_hosts_file() const {
        if (spec_.known_hosts) return *spec_.known_hosts;
        // With HOME unset this falls back to "/.ssh/known_hosts".
        const char* home = std::getenv("HOME");
        return std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
    }

    // Prefers libssh's session error, then the SFTP status code, and only when both say nothing
    // reports the connection as lost.
    std::string error(const std::string& what) const {
        std::string why = ssh_get_error(session_);
        if (sftp_ != nullptr && why.empty()) why = "SFTP error " + std::to_string(sftp_get_error(sftp_));
        return what + " on " + where() + ": " + (why.empty() ? "the connection was lost" : why);
    }

    // True for any existing entry, file or folder; false only on SFTP's no-such-file status; any
    // other failure is an error, so callers can tell "absent" from "cannot ask".
    Result<bool> stat(const std::string& path) {
        sftp_attributes attributes = sftp_stat(sftp_, path.c_str());
        if (attributes != nullptr) {
            sftp_attributes_free(attributes);
            return true;
        }
        if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) return false;
        return fail(error("cannot look up " + path));
    }

    Result<std::string> fingerprint() {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(session_, &key) != SSH_OK) return fail(where() + " showed no host key");
        unsigned char* hash = nullptr;
        std::size_t length = 0;
        const int got = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
        const std::string type = ssh_key_type_to_char(ssh_key_type(key));
        // The key is freed before the hash result is checked, so it is released on both paths; the
        // hash is cleaned once it has been turned into text.
        ssh_key_free(key);
        if (got != 0) return fail("cannot hash the host key of " + where());
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        ssh_clean_pubkey_hash(&hash);
        // The key type name followed by libssh's SHA-256 fingerprint text, or "?" when none was
        // produced.
        std::string out = type + " " + (text != nullptr ? text : "?");
        ssh_string_free_char(text);
        return out;
    }

    Status check_host(const std::string& known) {
        // Every state other than OK is refused; not-found, a missing file and errors all take the
        // default branch. A fingerprint failure puts its message where the key would be.
        const auto state = ssh_session_is_known_server(session_);
        if (state == SSH_KNOWN_HOSTS_OK) return {};
        auto print = fingerprint();
        const std::string key = print ? *print : print.error();
        switch (state) {
            case SSH_KNOWN_HOSTS_CHANGED:
                return fail("the host key of " + where() + " has CHANGED (" + key + "); it differs from the one in " +
                            known + ", so the mirror is refused");
            case SSH_KNOWN_HOSTS_OTHER:
                return fail("the host key of " + where() + " (" + key + ") is of another type than the one in " +
                            known + ", so the mirror is refused");
            default:
                return fail("unknown host key for " + where() + " (" + key + "): not in " + known +
                            "; refused. Check the fingerprint, then add the host there (ssh " + address_.host +
                            " does it once)");
        }
    }

    Status authenticate() {
        int result = SSH_AUTH_DENIED;
        if (spec_.identity) {
            ssh_key key = nullptr;
            // No passphrase is supplied, so an encrypted key file fails to import here and the
            // message points to ssh-agent instead.
            if (ssh_pki_import_privkey_file(spec_.identity->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
                return fail("cannot read the key " + *spec_.identity + " (a key with a passphrase needs ssh-agent)");
            }
            result = ssh_userauth_publickey(session_, nullptr, key);
            ssh_key_free(key);
        } else {
            // Tries ssh-agent and the default keys in ~/.ssh in libssh's own order.
            result = ssh_userauth_publickey_auto(session_, nullptr, nullptr);
        }
        if (result != SSH_AUTH_SUCCESS) {
            return fail(where() + " refused the key" +
                        std::string(spec_.identity ? " " + *spec_.identity : "s of ssh-agent and ~/.ssh") + ": " +
                        ssh_get_error(session_));
        }
        return {};
    }

    void disconnect() {
        // The pipeline goes first because its channel lives on session_; freeing the session first
        // would leave it pointing at freed memory. Clearing without_pipeline_ lets the next
        // connection try the pipeline again.
        pipeline_.reset();
        without_pipeline_ = false;
        if (sftp_ != nullptr) sftp_free(sftp_);
        sftp_ = nullptr;
        if (session_ != nullptr) {
            ssh_disconnect(session_);
            ssh_free(session_);
        }
        session_ = nullptr;
    }

    TargetSpec spec_;
    Address address_;
    ssh_session session_ = nullptr;
    sftp_session sftp_ = nullptr;
    std::unique_ptr<SftpPipeline> pipeline_;  // opened with the first batch, on session_
    // Set once a pipeline could not start on this connection.
    bool without_pipeline_ = false;
};

}  // namespace

Result<std::unique_ptr<Target>> sftp_target(const TargetSpec& given) {
    // Parsing here makes a malformed address fail before any connection is attempted.
    auto address = parse_address(given.target);
    if (!address) return fail(address.error());
    return std::unique_ptr<Target>(std::make_unique<SftpTarget>(given, std::move(*address)));
}

}  // namespace tarnwick::mirror
