#include "mirror/sftp_pipeline.hpp"

#include <libssh/sftp.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/fs.hpp"

namespace tarnwick::mirror {
namespace {

constexpr std::uint32_t kVersion = 3;
// What every server takes in one write; more only where the server says it takes more.
constexpr std::size_t kPlainWrite = 32 * 1024;
constexpr std::size_t kLargestWrite = 128 * 1024;
// Bounds on what is outstanding. Handles are few so a server's limit on open files is never
// near; the written bytes stay below the channel windows OpenSSH uses (2 MiB), so a write
// rarely waits for one; the answers to this many requests are a few kilobytes.
constexpr std::size_t kMaxHandles = 64;
constexpr std::size_t kMaxRequests = 256;
constexpr std::size_t kMaxBytes = 1024 * 1024;
constexpr std::size_t kSendAt = 64 * 1024;          // requests gathered into one channel write
constexpr std::size_t kLargestAnswer = 256 * 1024;  // OpenSSH's own bound on a message
constexpr int kAnswerWithinMs = 30000;              // as the session's own timeout
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kLimits = "limits@openssh.com";

void put8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
void put_text(std::string& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// Reads the fields of an answer; a field past its end leaves `ok` false.
struct Fields {
    std::string_view rest;
    bool ok = true;

    std::uint32_t u32() {
        if (rest.size() < 4) return ok = false, 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
        rest.remove_prefix(4);
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string_view text() {
        const std::uint32_t n = u32();
        if (!ok || rest.size() < n) return ok = false, std::string_view();
        const std::string_view v = rest.substr(0, n);
        rest.remove_prefix(n);
        return v;
    }
};

// The server's words for a refusal, or the code's meaning when it gave none.
std::string status_text(std::uint32_t code, std::string_view message) {
    if (!message.empty()) return std::string(message);
    switch (code) {
        case SSH_FX_NO_SUCH_FILE: return "no such file";
        case SSH_FX_PERMISSION_DENIED: return "permission denied";
        case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
        default: return "SFTP error " + std::to_string(code);
    }
}

}  // namespace

SftpPipeline::SftpPipeline(ssh_session session, ssh_channel channel, std::string where)
    : session_(session),
      channel_(channel),
      where_(std::move(where)),
      write_size_(kPlainWrite),
      max_handles_(kMaxHandles) {}

SftpPipeline::~SftpPipeline() {
    if (!broken_) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
}

Result<std::unique_ptr<SftpPipeline>> SftpPipeline::start(ssh_session session, std::string where) {
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return fail("cannot open a channel to " + where + ": " + ssh_get_error(session));
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
        const std::string why = ssh_get_error(session);
        ssh_channel_free(channel);
        return fail("cannot start SFTP on " + where + ": " + why);
    }
    std::unique_ptr<SftpPipeline> pipeline(new SftpPipeline(session, channel, std::move(where)));
    if (auto agreed = pipeline->handshake(); !agreed) return fail(agreed.error());
    return pipeline;
}

Status SftpPipeline::handshake() {
    // INIT and VERSION carry no request id.
    put32(out_, 5);
    put8(out_, SSH_FXP_INIT);
    put32(out_, kVersion);
    if (auto sent = flush(); !sent) return sent;
    auto version = receive();
    if (!version) return fail(version.error());
    if (version->type != SSH_FXP_VERSION) return lost("no SFTP version from");
    // receive() took the version for an id; the extensions follow it as pairs of texts.
    if (version->id != kVersion) return lost("SFTP version " + std::to_string(version->id) + " offered by");
    bool limits = false;
    for (Fields f{version->body}; !f.rest.empty();) {
        const std::string_view name = f.text();
        const std::string_view data = f.text();
        if (!f.ok) break;
        if (name == kPosixRename && data == "1") posix_rename_ = true;
        if (name == kLimits && data == "1") limits = true;
    }
    if (!limits) return {};
    begin(SSH_FXP_EXTENDED);
    put_text(out_, kLimits);
    end();
    if (auto sent = flush(); !sent) return sent;
    auto answer = receive();
    if (!answer) return fail(answer.error());
    if (answer->type != SSH_FXP_EXTENDED_REPLY) return {};  // the plain sizes then
    Fields f{answer->body};
    const std::uint64_t packet = f.u64();
    (void)f.u64();  // reads
    const std::uint64_t write = f.u64();
    const std::uint64_t handles = f.u64();
    if (!f.ok) return {};
    // 0 means no limit given; the room a write request needs beside its data is left free.
    if (write > 0) write_size_ = std::clamp<std::uint64_t>(write, 1, kLargestWrite);
    if (packet > 1024) write_size_ = std::min<std::uint64_t>(write_size_, packet - 1024);
    // A few handles stay free for whatever else the server's process has open.
    if (handles > 0) max_handles_ = std::clamp<std::uint64_t>(handles / 2, 1, kMaxHandles);
    return {};
}

std::uint32_t SftpPipeline::begin(std::uint8_t type) {
    packet_start_ = out_.size();
    put32(out_, 0);
    put8(out_, type);
    const std::uint32_t id = next_id_++;
    put32(out_, id);
    return id;
}

void SftpPipeline::end() { set32(out_, packet_start_, static_cast<std::uint32_t>(out_.size() - packet_start_ - 4)); }

Status SftpPipeline::flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
        const int n = ssh_channel_write(channel_, out_.data() + done, static_cast<std::uint32_t>(out_.size() - done));
        if (n <= 0) return lost("cannot send to");
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return {};
}

Result<SftpPipeline::Reply> SftpPipeline::receive() {
    for (;;) {
        const std::string_view held = std::string_view(in_).substr(in_used_);
        if (held.size() >= 4) {
            Fields size{held.substr(0, 4)};
            const std::uint32_t length = size.u32();
            if (length < 1 || length > kLargestAnswer) return fail(lost("a malformed answer from").error());
            if (held.size() >= 4 + length) {
                Reply r;
                r.type = static_cast<std::uint8_t>(held[4]);
                Fields f{held.substr(5, length - 1)};
                r.id = f.u32();
                if (!f.ok) return fail(lost("a malformed answer from").error());
                r.body = std::string(f.rest);
                in_used_ += 4 + length;
                return r;
            }
        }
        if (in_used_ > 0) {
            in_.erase(0, in_used_);
            in_used_ = 0;
        }
        char buffer[16 * 1024];
        const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, kAnswerWithinMs);
        if (n < 0 || (n == 0 && (ssh_channel_is_eof(channel_) != 0 || ssh_channel_is_open(channel_) == 0))) {
            return fail(lost("no answer from").error());
        }
        if (n == 0) return fail(lost("no answer within 30 s from").error());
        in_.append(buffer, static_cast<std::size_t>(n));
    }
}

Status SftpPipeline::lost(const std::string& what) {
    broken_ = true;
    const std::string why = ssh_get_error(session_);
    return fail(what + " " + where_ + ": " + (why.empty() ? "the connection was lost" : why));
}

namespace {

enum class Kind { open, write, close, rename, remove };

struct Request {
    std::size_t item;
    Kind kind;
    std::size_t bytes;  // of a write
};

// Where one upload of a batch stands.
struct Item {
    std::string handle;
    base::UniqueFd file;
    std::uint64_t offset = 0;
    unsigned waiting = 0;  // writes and the close sent and not yet answered
    bool made = false;     // the server created the temporary file
    bool whole = false;    // every byte sent, then the close
    bool closed = false;   // the close was answered
    bool failed = false;
    bool renaming = false;
    bool landed = false;
};

}  // namespace

Status SftpPipeline::upload(std::span<const Upload> batch, const PathOf& path, const Landed& landed,
                            const Refused& refused) {
    if (broken_) return lost("no connection to");
    std::vector<Item> items(batch.size());
    std::unordered_map<std::uint32_t, Request> pending;
    std::deque<std::size_t> streaming;  // with a handle and data still to send, oldest first
    std::vector<std::pair<std::size_t, std::string>> refusals;
    std::optional<std::string> failure;
    bool stopping = false;  // a failure, or `landed` asked to stop: nothing new starts
    std::size_t next_open = 0;
    std::size_t handles = 0;
    std::size_t bytes = 0;

    const auto failed = [&](std::size_t i, const std::string& why) {
        items[i].failed = true;
        if (!failure) failure = batch[i].label + ": " + why;
        stopping = true;
    };
    const auto close = [&](std::size_t i, bool whole) {
        const std::uint32_t id = begin(SSH_FXP_CLOSE);
        put_text(out_, items[i].handle);
        end();
        pending.emplace(id, Request{i, Kind::close, 0});
        ++items[i].waiting;
        items[i].whole = whole;
        items[i].file = base::UniqueFd();
    };
    // The rename waits for the answers to every write and to the close: only then is the
    // temporary file known to hold the whole object.
    const auto rename_when_whole = [&](std::size_t i) {
        Item& item = items[i];
        if (stopping || item.renaming || item.failed || !item.whole || !item.closed || item.waiting > 0) return;
        item.renaming = true;
        const std::uint32_t id = begin(posix_rename_ ? SSH_FXP_EXTENDED : SSH_FXP_RENAME);
        if (posix_rename_) put_text(out_, kPosixRename);
        put_text(out_, path(batch[i].temp));
        put_text(out_, path(batch[i].name));
        end();
        pending.emplace(id, Request{i, Kind::rename, 0});
    };
    // Sends what the bounds let go: the next opens, then the data of the oldest open file.
    const auto send_more = [&]() -> Status {
        for (;;) {
            bool sent = false;
            if (!stopping && next_open < batch.size() && handles < max_handles_ && pending.size() < kMaxRequests) {
                const std::size_t i = next_open++;
                const std::uint32_t id = begin(SSH_FXP_OPEN);
                put_text(out_, path(batch[i].temp));
                put32(out_, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
                put32(out_, SSH_FILEXFER_ATTR_PERMISSIONS);
                put32(out_, 0644);
                end();
                pending.emplace(id, Request{i, Kind::open, 0});
                ++handles;
                sent = true;
            }
            if (!streaming.empty() && pending.size() < kMaxRequests && bytes < kMaxBytes) {
                const std::size_t i = streaming.front();
                Item& item = items[i];
                if (stopping) {
                    close(i, false);
                    streaming.pop_front();
                } else if (!item.file.valid() && item.offset == 0 && !item.whole) {
                    auto in = base::open_read(batch[i].source);
                    if (in) {
                        item.file = std::move(*in);
                    } else {
                        failed(i, in.error());
                    }
                } else {
                    const std::size_t header = out_.size();
                    const std::uint32_t id = begin(SSH_FXP_WRITE);
                    put_text(out_, item.handle);
                    put64(out_, item.offset);
                    const std::size_t size_at = out_.size();
                    put32(out_, 0);
                    const std::size_t data_at = out_.size();
                    out_.resize(data_at + write_size_);
                    auto n = base::read_some(item.file.get(), out_.data() + data_at, write_size_);
                    out_.resize(data_at + (n ? *n : 0));
                    if (!n || *n == 0) {
                        out_.resize(header);
                        --next_id_;
                        if (!n) failed(i, n.error());
                        close(i, n.has_value());
                        streaming.pop_front();
                    } else {
                        set32(out_, size_at, static_cast<std::uint32_t>(*n));
                        end();
                        pending.emplace(id, Request{i, Kind::write, *n});
                        ++item.waiting;
                        item.offset += *n;
                        bytes += *n;
                    }
                }
                sent = true;
            }
            if (out_.size() >= kSendAt) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
            if (!sent) return flush();
        }
    };
    const auto answer = [&](const Reply& r) -> Status {
        const auto found = pending.find(r.id);
        if (found == pending.end()) return lost("an answer to no request from");
        const Request q = found->second;
        pending.erase(found);
        Item& item = items[q.item];
        const std::string temp = path(batch[q.item].temp);
        if (q.kind == Kind::open && r.type == SSH_FXP_HANDLE) {
            Fields f{r.body};
            item.handle = std::string(f.text());
            if (!f.ok) return lost("a malformed handle from");
            item.made = true;
            streaming.push_back(q.item);
            return {};
        }
        if (r.type != SSH_FXP_STATUS) return lost("an unexpected answer from");
        Fields f{r.body};
        const std::uint32_t code = f.u32();
        const std::string_view message = f.text();
        const std::string why = status_text(code, f.ok ? message : std::string_view());
        const bool ok = code == SSH_FX_OK;
        switch (q.kind) {
            case Kind::open:
                --handles;
                failed(q.item, "cannot write " + temp + " on " + where_ + ": " + why);
                break;
            case Kind::write:
                bytes -= q.bytes;
                --item.waiting;
                if (!ok) failed(q.item, "cannot write " + temp + " on " + where_ + ": " + why);
                rename_when_whole(q.item);
                break;
            case Kind::close:
                --handles;
                --item.waiting;
                item.closed = true;
                if (!ok) failed(q.item, "cannot write " + temp + " on " + where_ + ": " + why);
                rename_when_whole(q.item);
                break;
            case Kind::rename:
                if (!ok) {
                    refusals.emplace_back(q.item, "cannot rename " + temp + " on " + where_ + ": " + why);
                } else {
                    item.landed = true;
                    if (!landed(q.item)) stopping = true;
                }
                break;
            case Kind::remove: break;
        }
        return {};
    };

    // A lost connection is told of the oldest upload under way, the one waited for longest.
    const auto cut_off = [&](const std::string& why) -> Status {
        if (failure) return fail(*failure);
        std::size_t i = 0;
        while (i + 1 < next_open && items[i].landed) ++i;
        return fail(batch[i].label + ": " + why);
    };
    for (;;) {
        if (auto sent = send_more(); !sent) return cut_off(sent.error());
        if (pending.empty()) break;
        auto r = receive();
        if (!r) return cut_off(r.error());
        if (auto taken = answer(*r); !taken) return cut_off(taken.error());
    }
    // Refusals go back to the caller's session only now that nothing here is outstanding.
    for (const auto& [i, why] : refusals) {
        if (failure || stopping) break;
        if (auto settled = refused(batch[i], why); !settled) {
            failed(i, settled.error());
            break;
        }
        items[i].landed = true;
        if (!landed(i)) stopping = true;
    }
    // What was made and not renamed goes, as a failed single upload's temporary file does;
    // a failure here leaves a file in `tmp/`, which nothing reads.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].made || items[i].landed) continue;
        const std::uint32_t id = begin(SSH_FXP_REMOVE);
        put_text(out_, path(batch[i].temp));
        end();
        pending.emplace(id, Request{i, Kind::remove, 0});
    }
    while (!pending.empty()) {
        if (!flush()) break;
        auto r = receive();
        if (!r) break;
        pending.erase(r->id);
    }
    if (failure) return fail(*failure);
    return {};
}

}  // namespace tarnwick::mirror
