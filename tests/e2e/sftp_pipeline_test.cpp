// Objects sent over SFTP many at a time, without waiting for each answer, against a real
// OpenSSH server on 127.0.0.1: every size arrives whole and recovers byte for byte, the
// server killed while a batch is under way leaves only whole objects at their names, and
// a server refusing a file fails the push naming the object.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/hash.hpp"
#include "mirror/mirror.hpp"
#include "store/store.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/cli_support.hpp"
#include "support/ssh_server.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

class SftpMirrorPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ssh_server_available()) GTEST_SKIP() << "no OpenSSH server here (scripts/setup.sh installs it)";
        server_ = std::make_unique<SshServer>();
    }

    mirror::TargetSpec given(const fs::path& folder, unsigned connections) const {
        return {server_->address(folder), server_->identity().string(), server_->known_hosts().string(), connections};
    }

    Result<mirror::PushResult> push(const fs::path& project, const fs::path& remote, unsigned connections) const {
        auto target = mirror::open_target(given(remote, connections));
        if (!target) return fail(target.error());
        return mirror::push(project, **target);
    }

    std::unique_ptr<SshServer> server_;
};

fs::path local_object(const fs::path& project, const std::string& content) {
    auto path = store::object_path(project, base::blake3_hex(content));
    EXPECT_TRUE(path) << path.error();
    return path ? *path : fs::path();
}

// Every file at an object's name on the mirror is that object, whole: the store's file of
// the same name, or `stand_ins`' content for a local object that is no plain file.
std::size_t expect_only_whole_objects(const fs::path& remote, const fs::path& project,
                                      const std::map<std::string, std::string>& stand_ins = {}) {
    std::size_t objects = 0;
    if (!fs::exists(remote / "objects")) return 0;
    for (const auto& folder : fs::directory_iterator(remote / "objects")) {
        if (!folder.is_directory()) continue;  // a case that stands a file in a folder's place
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            ++objects;
            const std::string hash = entry.path().filename().string();
            const auto stand_in = stand_ins.find(hash);
            if (stand_in != stand_ins.end()) {
                EXPECT_TRUE(read_file(entry.path()) == stand_in->second) << hash << " is not whole";
                continue;
            }
            auto local = store::object_path(project, hash);
            EXPECT_TRUE(local && read_file(entry.path()) == read_file(*local)) << hash << " is not whole";
        }
    }
    return objects;
}

std::size_t manifest_count(const fs::path& remote) {
    if (!fs::exists(remote / "checkpoints")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(remote / "checkpoints"), {}));
}

TEST_F(SftpMirrorPipeline, ObjectsOfEverySizeArriveWholeAndRecoverByteForByte) {
    // Around the write sizes a server takes (32 KiB everywhere, 128 KiB here at most) and
    // past the bytes one connection leaves unanswered (1 MiB).
    const std::size_t sizes[] = {0, 1, 4095, 32767, 32768, 32769, 131072, 131073, 300007, 3 * 1024 * 1024 + 5};
    for (const unsigned connections : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        TempDir project;
        TempDir remote;
        unsigned seed = 1;
        for (const std::size_t size : sizes)
            write_file(project / ("sized/" + std::to_string(size) + ".bin"), incompressible(size, seed++));
        // Enough objects for several batches, and for several connections where allowed.
        for (int i = 0; i < 150; ++i)
            write_file(project / ("src/" + std::to_string(i) + ".c"), "int f" + std::to_string(i) + ";\n");
        created_checkpoint(project.path(), "one");

        const auto pushed = push(project.path(), remote.path(), connections);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ(pushed->pushed.size(), 1u);
        EXPECT_EQ(expect_only_whole_objects(remote.path(), project.path()), pushed->objects_sent);
        EXPECT_GE(pushed->objects_sent, 150u);
        EXPECT_TRUE(fs::is_empty(remote / "tmp")) << "every temporary name was renamed";

        // Recovered into an empty folder, the checkpoint restores the tree as it was.
        TempDir elsewhere;
        const auto recovered = run_cli({"recover", "--from", server_->address(remote.path()), "--identity",
                                        server_->identity().string(), "--known-hosts", server_->known_hosts().string()},
                                       elsewhere.path());
        ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
        const auto ids = listed_checkpoints(elsewhere.path());
        ASSERT_EQ(ids.size(), 1u);
        const auto restored =
            run_cli({"restore", ids[0]["checkpoint_id"].get<std::string>(), "--yes"}, elsewhere.path());
        ASSERT_EQ(restored.exit_code, 0) << restored.err;
        EXPECT_EQ(tree_contents(elsewhere.path()), tree_contents(project.path()));
    }
}

// Stands in for a local object: a FIFO the push reads the object through, fed by a thread
// that runs `meanwhile` once the push has taken every byte but before it sees the end. So
// `meanwhile` runs while that object's upload is in the middle of its writes, its close
// not yet sent, and the rest of its batch open around it.
class FedObject {
public:
    FedObject(fs::path path, std::string content, std::function<void()> meanwhile)
        : path_(std::move(path)), content_(std::move(content)), meanwhile_(std::move(meanwhile)) {
        fs::remove(path_);
        if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_.string());
        feeder_ = std::thread([this] { feed(); });
    }
    ~FedObject() { finish(); }

    // Once the push is over: lets a feeder still waiting for a reader go, and waits for it.
    void finish() {
        if (!feeder_.joinable()) return;
        over_ = true;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Blocking again, so this reads what a feeder still writes up to its end.
            ::fcntl(fd, F_SETFL, 0);
            char buffer[65536];
            while (::read(fd, buffer, sizeof buffer) > 0) {}
            ::close(fd);
        }
        feeder_.join();
    }
    // Whether `meanwhile` ran while the push was reading the object.
    bool ran() const { return ran_; }
    // Puts the object back as a plain file for the next push.
    void restore() const {
        fs::remove(path_);
        write_file(path_, content_);
    }

private:
    void feed() {
        // A push that gave up on the object closes its end: the write fails instead.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // until the push opens it
        if (fd < 0) return;
        bool all = !over_;
        for (std::size_t done = 0; all && done < content_.size();) {
            const ssize_t n = ::write(fd, content_.data() + done, content_.size() - done);
            if (n <= 0) all = false;
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (all && !over_) {
            meanwhile_();
            ran_ = true;
        }
        ::close(fd);
    }

    fs::path path_;
    std::string content_;
    std::function<void()> meanwhile_;
    std::atomic<bool> over_{false};
    std::atomic<bool> ran_{false};
    std::thread feeder_;
};

TEST_F(SftpMirrorPipeline, ServerKilledInsideABatchLeavesOnlyWholeObjectsAndTheNextPushCompletes) {
    for (const unsigned connections : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        TempDir project;
        TempDir remote;
        for (int i = 0; i < 150; ++i)
            write_file(project / ("d" + std::to_string(i % 7)) / std::to_string(i),
                       incompressible(100 + 331 * i, i + 1));
        // More than one connection leaves unanswered, so the server has answered writes of
        // the batch before the kill.
        const std::string big = incompressible(2 * 1024 * 1024 + 3, 7777);
        write_file(project / "big.bin", big);
        created_checkpoint(project.path(), "one");
        write_file(project / "d1/1", "changed");
        created_checkpoint(project.path(), "two");

        const std::string big_hash = base::blake3_hex(big);
        FedObject fed(local_object(project.path(), big), big, [&] { server_->kill(); });
        const auto cut = push(project.path(), remote.path(), connections);
        fed.finish();
        ASSERT_TRUE(fed.ran()) << "the push never read the object through: "
                               << (cut ? std::string("it succeeded") : cut.error());
        ASSERT_FALSE(cut);
        EXPECT_NE(cut.error().find("object of "), std::string::npos) << cut.error();
        EXPECT_EQ(manifest_count(remote.path()), 0u) << "no manifest before all its objects";
        EXPECT_FALSE(fs::exists(remote / mirror::object_name(big_hash))) << "its close was never sent";
        expect_only_whole_objects(remote.path(), project.path(), {{big_hash, big}});

        fed.restore();
        server_->start();
        const auto resumed = push(project.path(), remote.path(), connections);
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_EQ(resumed->pushed.size(), 2u);
        EXPECT_EQ(manifest_count(remote.path()), 2u);
        EXPECT_TRUE(fs::exists(remote / mirror::object_name(big_hash)));
        expect_only_whole_objects(remote.path(), project.path());
    }
}

TEST_F(SftpMirrorPipeline, AServerRefusingAFileFailsThePushNamingTheObject) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& remote, const std::string& folder)> refuse;
        std::function<void(const fs::path& remote, const std::string& folder)> allow;
        const char* says;
        bool as_root;  // a folder's permissions do not stop root
    };
    const Case cases[] = {
        {"tmp is a file, so no temporary file opens",
         [](const fs::path& r, const std::string&) {
             fs::remove_all(r / "tmp");
             write_file(r / "tmp", "x");
         },
         [](const fs::path& r, const std::string&) {
             fs::remove(r / "tmp");
             fs::create_directory(r / "tmp");
         },
         "cannot write", true},
        {"the object's folder is a file, so the rename fails",
         [](const fs::path& r, const std::string& folder) { write_file(r / folder, "x"); },
         [](const fs::path& r, const std::string& folder) { fs::remove(r / folder); }, "cannot rename", true},
        {"tmp is read-only", [](const fs::path& r, const std::string&) { fs::permissions(r / "tmp", fs::perms(0555)); },
         [](const fs::path& r, const std::string&) { fs::permissions(r / "tmp", fs::perms(0755)); }, "cannot write",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.as_root && ::geteuid() == 0) continue;
        TempDir project;
        TempDir remote;
        write_file(project / "a.txt", "a");
        created_checkpoint(project.path(), "one");
        ASSERT_TRUE(push(project.path(), remote.path(), 1));
        // Content whose folder on the mirror does not exist yet: the case may stand a file there.
        std::string content;
        std::string folder;
        for (unsigned seed = 1; folder.empty() || fs::exists(remote / folder); ++seed) {
            content = incompressible(100000, seed);
            const std::string name = mirror::object_name(base::blake3_hex(content));
            folder = name.substr(0, name.rfind('/'));
        }
        write_file(project / "new.bin", content);
        created_checkpoint(project.path(), "two");

        c.refuse(remote.path(), folder);
        const auto refused = push(project.path(), remote.path(), 1);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("object of new.bin: " + std::string(c.says)), std::string::npos)
            << refused.error();
        EXPECT_EQ(manifest_count(remote.path()), 1u);
        expect_only_whole_objects(remote.path(), project.path());
        if (fs::is_directory(remote / "tmp")) EXPECT_TRUE(fs::is_empty(remote / "tmp")) << "its temporary file went";

        c.allow(remote.path(), folder);
        const auto allowed = push(project.path(), remote.path(), 1);
        ASSERT_TRUE(allowed) << allowed.error();
        EXPECT_EQ(manifest_count(remote.path()), 2u);
        EXPECT_EQ(expect_only_whole_objects(remote.path(), project.path()), 2u);
    }
}

}  // namespace
}  // namespace tarnwick::test
