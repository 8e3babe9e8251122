// The mirror over SFTP against a real OpenSSH server on 127.0.0.1: push and recover, the
// server killed in the middle of a push, and host keys that are not the known one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "mirror/manifest.hpp"
#include "mirror/mirror.hpp"
#include "store/store.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/cli_support.hpp"
#include "support/ssh_server.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

class SftpMirror : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ssh_server_available()) GTEST_SKIP() << "no OpenSSH server here (scripts/setup.sh installs it)";
        server_ = std::make_unique<SshServer>();
    }

    std::vector<std::string> key_options() const {
        return {"--identity", server_->identity().string(), "--known-hosts", server_->known_hosts().string()};
    }

    mirror::TargetSpec given(const fs::path& folder) const {
        return {server_->address(folder), server_->identity().string(), server_->known_hosts().string()};
    }

    std::unique_ptr<SshServer> server_;
};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Brings the killed server back and pushes again, which must complete both checkpoints;
// then the manifests the mirror holds, each decoded.
std::vector<mirror::Manifest> resumed_push(SshServer& server, const fs::path& project, const fs::path& remote,
                                           const mirror::TargetSpec& given) {
    server.start();
    auto again = mirror::open_target(given);
    EXPECT_TRUE(again) << again.error();
    if (!again) return {};
    const auto resumed = mirror::push(project, **again);
    EXPECT_TRUE(resumed) << resumed.error();
    if (!resumed) return {};
    EXPECT_EQ(resumed->pushed.size(), 2u);
    std::vector<mirror::Manifest> out;
    for (const auto& entry : fs::directory_iterator(remote / "checkpoints")) {
        auto m = mirror::decode_manifest(*mirror::decompress(read_file(entry.path()), mirror::kManifestLimit));
        EXPECT_TRUE(m) << m.error();
        if (m) out.push_back(std::move(*m));
    }
    return out;
}

TEST_F(SftpMirror, PushThenRecoverOverSftpRestoresByteForByte) {
    TempDir project;
    TempDir remote;
    const std::string address = server_->address(remote.path());
    const auto set = run_cli(with({"mirror", "set", address}, key_options()), project.path());
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

    write_file(project / "src/main.c", "int main(void) { return 0; }\n");
    write_file(project / "big.bin", incompressible(300000));  // several SFTP writes
    const auto one = run_cli({"checkpoint", "-m", "one"}, project.path());
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.err, "");
    const auto first_tree = tree_contents(project.path());
    write_file(project / "src/main.c", "int main(void) { return 1; }\n");
    const auto two = run_cli({"checkpoint", "-m", "two"}, project.path());
    ASSERT_EQ(two.exit_code, 0) << two.err;
    EXPECT_TRUE(fs::exists(remote / "tarnwick-mirror"));

    fs::remove_all(project / ".tarnwick");
    const auto recovered = run_cli(with({"recover", "--from", address}, key_options()), project.path());
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("Recovered 2 checkpoints"), std::string::npos) << recovered.out;
    const auto ids = listed_checkpoints(project.path());
    ASSERT_EQ(ids.size(), 2u);
    const auto restored = run_cli({"restore", ids[1]["checkpoint_id"].get<std::string>(), "--yes"}, project.path());
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(tree_contents(project.path()), first_tree);
    const auto show = run_cli({"mirror", "show"}, project.path());
    EXPECT_NE(show.out.find("Mirror:  " + address), std::string::npos) << show.out;
}

// Kills the server after a number of writes, so the push meets a connection gone dead.
class KillingTarget final : public mirror::Target {
public:
    KillingTarget(mirror::Target& inner, SshServer& server, int after) : inner_(inner), server_(server), left_(after) {}
    bool killed = false;

    std::string describe() const override { return inner_.describe(); }
    Status connect() override { return inner_.connect(); }
    Status make_dir(std::string_view n) override { return inner_.make_dir(n); }
    Status put(std::string_view n, const fs::path& s) override {
        step();
        return inner_.put(n, s);
    }
    Status put_bytes(std::string_view n, std::string_view d) override {
        step();
        return inner_.put_bytes(n, d);
    }
    Status rename(std::string_view f, std::string_view t) override {
        step();
        return inner_.rename(f, t);
    }
    Status remove(std::string_view n) override { return inner_.remove(n); }
    Result<std::vector<std::string>> list(std::string_view n) override { return inner_.list(n); }
    Result<bool> exists(std::string_view n) override { return inner_.exists(n); }
    Status sync() override { return inner_.sync(); }
    Status read(std::string_view n, const fs::path& d) override { return inner_.read(n, d); }
    Result<std::string> read_bytes(std::string_view n, std::uint64_t l) override { return inner_.read_bytes(n, l); }

private:
    void step() {
        if (left_-- == 0) {
            server_.kill();
            killed = true;
        }
    }
    mirror::Target& inner_;
    SshServer& server_;
    int left_;
};

TEST_F(SftpMirror, ServerKilledMidPushLeavesItConsistentAndTheNextPushCompletes) {
    TempDir project;
    TempDir remote;
    for (int i = 0; i < 20; ++i) write_file(project / ("f" + std::to_string(i)), "content " + std::to_string(i));
    created_checkpoint(project.path(), "one");
    write_file(project / "f3", "changed");
    created_checkpoint(project.path(), "two");

    auto sftp = mirror::open_target(given(remote.path()));
    ASSERT_TRUE(sftp) << sftp.error();
    KillingTarget killing(**sftp, *server_, 17);  // in the middle of the first checkpoint's objects
    const auto cut = mirror::push(project.path(), killing);
    ASSERT_TRUE(killing.killed);
    ASSERT_FALSE(cut);
    EXPECT_FALSE(fs::exists(remote / "checkpoints") && !fs::is_empty(remote / "checkpoints"))
        << "no manifest before all its objects";

    const auto manifests = resumed_push(*server_, project.path(), remote.path(), given(remote.path()));
    for (const auto& m : manifests) {
        for (const auto& f : m.files) EXPECT_TRUE(fs::exists(remote / mirror::object_name(f.object_hash)));
    }
    EXPECT_EQ(manifests.size(), 2u);
}

// Kills the server after a number of writes counted over every connection of a push that
// uses several side by side, so some lanes meet it dead in the middle of an object. Writing
// waits until a second connection is up and the kill waits until two lanes have written:
// on a fast machine the first lane could otherwise carry the whole count alone while the
// others are still shaking hands.
struct KillShared {
    SshServer& server;
    int after;
    std::atomic<int> writes{0};
    std::atomic<bool> killed{false};
    std::mutex mutex;
    std::condition_variable second_up;
    int connected = 0;
    bool waited_in_vain = false;
    std::set<const void*> lanes_that_wrote;
};

class KillingLane final : public mirror::Target {
public:
    KillingLane(std::unique_ptr<mirror::Target> inner, KillShared& shared)
        : inner_(std::move(inner)), shared_(shared) {}

    std::string describe() const override { return inner_->describe(); }
    Status connect() override {
        auto connected = inner_->connect();
        if (connected) {
            const std::lock_guard lock(shared_.mutex);
            ++shared_.connected;
            shared_.second_up.notify_all();
        }
        return connected;
    }
    Status make_dir(std::string_view n) override { return inner_->make_dir(n); }
    Status put(std::string_view n, const fs::path& s) override {
        step(true);
        return inner_->put(n, s);
    }
    Status put_bytes(std::string_view n, std::string_view d) override {
        step(false);
        return inner_->put_bytes(n, d);
    }
    Status rename(std::string_view f, std::string_view t) override {
        step(false);
        return inner_->rename(f, t);
    }
    Status remove(std::string_view n) override { return inner_->remove(n); }
    Result<std::vector<std::string>> list(std::string_view n) override { return inner_->list(n); }
    Result<bool> exists(std::string_view n) override { return inner_->exists(n); }
    Status sync() override { return inner_->sync(); }
    Status read(std::string_view n, const fs::path& d) override { return inner_->read(n, d); }
    Result<std::string> read_bytes(std::string_view n, std::uint64_t l) override { return inner_->read_bytes(n, l); }
    std::size_t connections() const override { return inner_->connections(); }
    Result<std::unique_ptr<mirror::Target>> another() const override {
        auto more = inner_->another();
        if (!more) return fail(more.error());
        return std::unique_ptr<mirror::Target>(std::make_unique<KillingLane>(std::move(*more), shared_));
    }

private:
    // Only an object's upload waits: the marker and manifests go before and after the lanes.
    void step(bool object) {
        bool several = false;
        {
            std::unique_lock lock(shared_.mutex);
            // A push that never opens a second connection goes on after the wait and is
            // never killed, which the test reports.
            if (object && !shared_.waited_in_vain) {
                shared_.waited_in_vain =
                    !shared_.second_up.wait_for(lock, std::chrono::seconds(20), [&] { return shared_.connected >= 2; });
            }
            shared_.lanes_that_wrote.insert(this);
            several = shared_.lanes_that_wrote.size() > 1;
        }
        if (shared_.writes++ >= shared_.after && several && !shared_.killed.exchange(true)) shared_.server.kill();
    }
    std::unique_ptr<mirror::Target> inner_;
    KillShared& shared_;
};

TEST_F(SftpMirror, ServerKilledWhileSeveralConnectionsPushLeavesItConsistent) {
    TempDir project;
    TempDir remote;
    for (int i = 0; i < 150; ++i)
        write_file(project / ("d" + std::to_string(i % 5)) / std::to_string(i), "c " + std::to_string(i));
    created_checkpoint(project.path(), "one");
    write_file(project / "d1/1", "changed");
    created_checkpoint(project.path(), "two");

    auto s = given(remote.path());
    s.connections = 4;
    auto sftp = mirror::open_target(s);
    ASSERT_TRUE(sftp) << sftp.error();
    KillShared shared{*server_, 200};  // past the marker, well into the first checkpoint's objects
    KillingLane killing(std::move(*sftp), shared);
    const auto cut = mirror::push(project.path(), killing);
    ASSERT_TRUE(shared.killed) << "no two connections wrote before the push ended";
    ASSERT_FALSE(cut);
    EXPECT_GT(shared.lanes_that_wrote.size(), 1u) << "the push used one connection";
    EXPECT_FALSE(fs::exists(remote / "checkpoints") && !fs::is_empty(remote / "checkpoints"))
        << "no manifest before all its objects";

    const auto manifests = resumed_push(*server_, project.path(), remote.path(), s);
    for (const auto& m : manifests) {
        for (const auto& f : m.files) {
            // Every object landed whole, whichever connection carried it.
            auto local = store::object_path(project.path(), f.object_hash);
            ASSERT_TRUE(local) << local.error();
            EXPECT_EQ(read_file(remote / mirror::object_name(f.object_hash)), read_file(*local)) << f.relative_path;
        }
    }
    EXPECT_EQ(manifests.size(), 2u);
}

TEST_F(SftpMirror, AHostKeyNotKnownOrChangedIsRefusedWithItsFingerprint) {
    TempDir project;
    TempDir remote;
    write_file(project / "a.txt", "a");
    created_checkpoint(project.path(), "one");
    TempDir other;
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (other / "k").string() + "'").c_str()), 0);
    const struct {
        const char* name;
        std::string known_hosts;
        const char* says;
    } cases[] = {
        {"unknown", "", "unknown host key"},
        {"changed", "[127.0.0.1]:" + std::to_string(server_->port()) + " " + read_file(other / "k.pub"), "CHANGED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path known = other / (std::string(c.name) + "_hosts");
        write_file(known, c.known_hosts);
        const auto set = run_cli({"mirror", "set", server_->address(remote.path()), "--identity",
                                  server_->identity().string(), "--known-hosts", known.string()},
                                 project.path());
        EXPECT_EQ(set.exit_code, 1);
        EXPECT_NE(set.err.find(c.says), std::string::npos) << set.err;
        EXPECT_NE(set.err.find("SHA256:"), std::string::npos) << set.err;
        EXPECT_FALSE(fs::exists(remote / "tarnwick-mirror")) << "nothing is written to a host not trusted";
        EXPECT_EQ(read_file(known), c.known_hosts) << "the key is never added";
        EXPECT_NE(run_cli({"mirror", "show"}, project.path()).out.find("No mirror is set"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick::test
