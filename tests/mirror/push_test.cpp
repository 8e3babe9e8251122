// Pushes to a folder mirror: a push costs what the checkpoint changed, and a push cut off
// at any step leaves a consistent mirror that the next push completes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "mirror/manifest.hpp"
#include "mirror/mirror.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// A target that passes every call on and counts them, and fails every writing call from
// the `cut_after`-th one on, as a connection that drops or a process killed there would.
class CutTarget final : public mirror::Target {
public:
    CutTarget(mirror::Target& inner, std::size_t cut_after) : inner_(inner), cut_after_(cut_after) {}

    std::size_t writes = 0;
    std::size_t exists_calls = 0;
    bool cut = false;

    std::string describe() const override { return inner_.describe(); }
    Status connect() override { return inner_.connect(); }
    Status make_dir(std::string_view name) override { return inner_.make_dir(name); }
    Status put(std::string_view name, const fs::path& source) override {
        if (auto stop = step(); !stop) return stop;
        return inner_.put(name, source);
    }
    Status put_bytes(std::string_view name, std::string_view data) override {
        if (auto stop = step(); !stop) return stop;
        return inner_.put_bytes(name, data);
    }
    Status rename(std::string_view from, std::string_view to) override {
        if (auto stop = step(); !stop) return stop;
        return inner_.rename(from, to);
    }
    Status remove(std::string_view name) override { return cut ? Status{} : inner_.remove(name); }
    Result<std::vector<std::string>> list(std::string_view name) override { return inner_.list(name); }
    Result<bool> exists(std::string_view name) override {
        ++exists_calls;
        return inner_.exists(name);
    }
    Status sync() override { return inner_.sync(); }
    Status read(std::string_view name, const fs::path& dest) override { return inner_.read(name, dest); }
    Result<std::string> read_bytes(std::string_view name, std::uint64_t limit) override {
        return inner_.read_bytes(name, limit);
    }

private:
    Status step() {
        if (cut || writes++ >= cut_after_) {
            cut = true;
            return fail("connection lost");
        }
        return {};
    }
    mirror::Target& inner_;
    std::size_t cut_after_;
};

// Every manifest on the mirror decodes and every object it names is there, whole.
void expect_consistent(const fs::path& mirror_dir) {
    for (const auto& entry : fs::directory_iterator(mirror_dir / "checkpoints")) {
        auto text = mirror::decompress(read_file(entry.path()), mirror::kManifestLimit);
        ASSERT_TRUE(text) << text.error();
        auto m = mirror::decode_manifest(*text);
        ASSERT_TRUE(m) << m.error();
        for (const auto& f : m->files) {
            const fs::path object = mirror_dir / mirror::object_name(f.object_hash);
            ASSERT_TRUE(fs::exists(object)) << entry.path() << " names a missing object for " << f.relative_path;
        }
    }
}

std::set<std::string> manifests(const fs::path& mirror_dir) {
    std::set<std::string> names;
    if (!fs::exists(mirror_dir / "checkpoints")) return names;
    for (const auto& entry : fs::directory_iterator(mirror_dir / "checkpoints")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(MirrorPush, CutOffAtEveryStepLeavesItConsistentAndTheNextPushCompletes) {
    for (std::size_t cut_after = 0;; ++cut_after) {
        SCOPED_TRACE("cut after " + std::to_string(cut_after) + " writes");
        TempDir project;
        TempDir mirror_dir;
        write_file(project / "a.txt", "a");
        write_file(project / "b/c.txt", std::string(5000, 'c'));
        created_checkpoint(project.path(), "one");
        write_file(project / "a.txt", "changed");
        write_file(project / "d.txt", "d");
        created_checkpoint(project.path(), "two");

        auto folder = mirror::folder_target(mirror_dir.path());
        CutTarget cut(*folder, cut_after);
        const auto pushed = mirror::push(project.path(), cut);
        if (!cut.cut) {
            ASSERT_TRUE(pushed) << pushed.error();
            EXPECT_EQ(manifests(mirror_dir.path()).size(), 2u);
            break;  // every step has been cut once
        }
        ASSERT_FALSE(pushed);
        EXPECT_NE(pushed.error().find("connection lost"), std::string::npos);
        expect_consistent(mirror_dir.path());
        auto state = mirror::read_state(project.path());
        ASSERT_TRUE(state && *state);
        EXPECT_NE((*state)->error.value_or("").find("connection lost"), std::string::npos);

        const auto resumed = mirror::push(project.path(), *folder);
        ASSERT_TRUE(resumed) << resumed.error();
        expect_consistent(mirror_dir.path());
        EXPECT_EQ(manifests(mirror_dir.path()).size(), 2u);
        ASSERT_LT(cut_after, 100u) << "the push never finished";
    }
}

TEST(MirrorPush, APushCostsWhatTheCheckpointChanged) {
    TempDir project;
    TempDir mirror_dir;
    for (int i = 0; i < 50; ++i) write_file(project / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
    created_checkpoint(project.path(), "one");
    auto folder = mirror::folder_target(mirror_dir.path());
    const auto first = mirror::push(project.path(), *folder);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->objects_sent, 50u);

    write_file(project / "f7.txt", "changed");
    write_file(project / "f8.txt", "file 9");  // content the mirror already holds
    created_checkpoint(project.path(), "two");
    CutTarget counting(*folder, SIZE_MAX);
    const auto second = mirror::push(project.path(), counting);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->pushed.size(), 1u);
    EXPECT_EQ(second->objects_sent, 1u) << second->bytes_sent;
    // The marker, and the one content the parent's manifest does not name: f8's new
    // content is f9's, already on the mirror with the parent.
    EXPECT_EQ(counting.exists_calls, 2u);

    const auto nothing = mirror::push(project.path(), *folder);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->pushed.empty());
}

TEST(MirrorPush, AResumedLargePushSendsOnlyWhatTheMirrorLacks) {
    // Enough objects that the push lists the mirror's object folders instead of asking
    // for each object.
    TempDir project;
    TempDir mirror_dir;
    for (int i = 0; i < 700; ++i)
        write_file(project / ("d" + std::to_string(i % 7)) / std::to_string(i), std::to_string(i));
    created_checkpoint(project.path(), "one");
    auto folder = mirror::folder_target(mirror_dir.path());
    CutTarget cut(*folder, 2 + 2 * 300);  // the marker, then 300 objects
    ASSERT_FALSE(mirror::push(project.path(), cut));
    CutTarget counting(*folder, SIZE_MAX);
    const auto resumed = mirror::push(project.path(), counting);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->objects_sent, 400u);
    EXPECT_EQ(counting.exists_calls, 1u) << "only the marker is asked for";
    expect_consistent(mirror_dir.path());
}

// A mirror reached over several connections: every connection is a folder target of the
// same folder, all counting their writes into one tally and failing every writing call
// from the `cut_after`-th on (whichever connection makes it), as a server that goes away
// would. Connections past `connects_allowed` are turned away, as a server at its limit would.
// With `meet` set, each lane's first object waits (within a bound) until that many lanes have
// one in hand, so that which lanes write does not hang on how soon their threads run.
struct Lanes {
    std::size_t connections = 4;
    std::size_t cut_after = SIZE_MAX;
    std::size_t connects_allowed = SIZE_MAX;
    std::size_t meet = 0;
    std::condition_variable met;
    std::set<std::size_t> arrived;
    std::atomic<std::size_t> writes{0};
    std::atomic<std::size_t> connects{0};
    std::atomic<bool> cut{false};
    std::mutex mutex;
    std::set<std::size_t> lanes_that_wrote;  // by the order of their connection
};

class LaneTarget final : public mirror::Target {
public:
    LaneTarget(fs::path base, Lanes& lanes)
        : base_(std::move(base)), inner_(mirror::folder_target(base_)), lanes_(lanes) {}

    std::string describe() const override { return inner_->describe(); }
    Status connect() override {
        lane_ = lanes_.connects++;
        if (lane_ >= lanes_.connects_allowed) return fail("too many sessions");
        return inner_->connect();
    }
    Status make_dir(std::string_view name) override { return inner_->make_dir(name); }
    Status put(std::string_view name, const fs::path& source) override {
        meet();
        if (auto stop = step(); !stop) return stop;
        return inner_->put(name, source);
    }
    Status put_bytes(std::string_view name, std::string_view data) override {
        if (auto stop = step(); !stop) return stop;
        return inner_->put_bytes(name, data);
    }
    Status rename(std::string_view from, std::string_view to) override {
        if (auto stop = step(); !stop) return stop;
        return inner_->rename(from, to);
    }
    Status remove(std::string_view name) override { return lanes_.cut ? Status{} : inner_->remove(name); }
    Result<std::vector<std::string>> list(std::string_view name) override { return inner_->list(name); }
    Result<bool> exists(std::string_view name) override { return inner_->exists(name); }
    Status sync() override { return inner_->sync(); }
    Status read(std::string_view name, const fs::path& dest) override { return inner_->read(name, dest); }
    Result<std::string> read_bytes(std::string_view name, std::uint64_t limit) override {
        return inner_->read_bytes(name, limit);
    }
    std::size_t connections() const override { return lanes_.connections; }
    Result<std::unique_ptr<mirror::Target>> another() const override {
        return std::unique_ptr<mirror::Target>(std::make_unique<LaneTarget>(base_, lanes_));
    }

private:
    void meet() {
        if (lanes_.meet == 0) return;
        std::unique_lock lock(lanes_.mutex);
        if (!lanes_.arrived.insert(lane_).second) return;
        lanes_.met.notify_all();
        // Fewer lanes than expected go on after the bound, and the test's count shows it.
        lanes_.met.wait_for(lock, std::chrono::seconds(20), [&] { return lanes_.arrived.size() >= lanes_.meet; });
    }
    Status step() {
        if (lanes_.cut || lanes_.writes++ >= lanes_.cut_after) {
            lanes_.cut = true;
            return fail("connection lost");
        }
        const std::lock_guard lock(lanes_.mutex);
        lanes_.lanes_that_wrote.insert(lane_);
        return {};
    }
    fs::path base_;
    std::unique_ptr<mirror::Target> inner_;
    Lanes& lanes_;
    std::size_t lane_ = 0;
};

// Two checkpoints of many small files, the second changing every third: enough objects in
// each that the push shares them out over several connections. Made once, copied per case.
constexpr int kFiles = 240;
constexpr std::uint64_t kObjects = kFiles + kFiles / 3;

const fs::path& many_files_two_checkpoints() {
    static TempDir made;
    static const bool once = [] {
        for (int i = 0; i < kFiles; ++i)
            write_file(made / ("d" + std::to_string(i % 9)) / std::to_string(i), std::to_string(i));
        created_checkpoint(made.path(), "one");
        for (int i = 0; i < kFiles; i += 3)
            write_file(made / ("d" + std::to_string(i % 9)) / std::to_string(i), "new " + std::to_string(i));
        created_checkpoint(made.path(), "two");
        return true;
    }();
    (void)once;
    return made.path();
}

void copy_project(const fs::path& to) { fs::copy(many_files_two_checkpoints(), to, fs::copy_options::recursive); }

TEST(MirrorPush, ManyObjectsGoOverSeveralConnectionsAndAllArrive) {
    struct Case {
        const char* name;
        std::size_t connections;
        std::size_t connects_allowed;
        std::size_t lanes_expected;
    };
    const Case cases[] = {
        {"one connection", 1, SIZE_MAX, 1},
        {"four connections", 4, SIZE_MAX, 4},
        // The server turns the third and fourth away: the push carries on over two.
        {"the server allows two", 4, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir project;
        TempDir mirror_dir;
        copy_project(project.path());
        Lanes lanes;
        lanes.connections = c.connections;
        lanes.connects_allowed = c.connects_allowed;
        lanes.meet = c.lanes_expected;
        LaneTarget target(mirror_dir.path(), lanes);
        const auto pushed = mirror::push(project.path(), target);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ(pushed->pushed.size(), 2u);
        EXPECT_EQ(pushed->objects_sent, kObjects);
        EXPECT_EQ(lanes.lanes_that_wrote.size(), c.lanes_expected);
        // Later checkpoints of one push reuse the connections made for the first, and do
        // not ask again for those turned away.
        EXPECT_EQ(lanes.connects.load(), c.connections);
        expect_consistent(mirror_dir.path());
        EXPECT_EQ(manifests(mirror_dir.path()).size(), 2u);
        EXPECT_TRUE(fs::is_empty(mirror_dir / "tmp"));
    }
}

TEST(MirrorPush, CutOffAnywhereAcrossSeveralConnectionsLeavesItConsistent) {
    // The marker and every object and manifest cost two writes each (the temporary file,
    // its rename): cuts spread over the whole push, at the first manifest and into the
    // second checkpoint's objects.
    for (std::size_t cut_after : {0, 1, 57, 299, 481, 482, 483, 500, 640}) {
        SCOPED_TRACE("cut after " + std::to_string(cut_after) + " writes");
        TempDir project;
        TempDir mirror_dir;
        copy_project(project.path());
        Lanes lanes;
        lanes.cut_after = cut_after;
        LaneTarget cut(mirror_dir.path(), lanes);
        const auto pushed = mirror::push(project.path(), cut);
        ASSERT_FALSE(pushed);
        EXPECT_NE(pushed.error().find("connection lost"), std::string::npos) << pushed.error();
        expect_consistent(mirror_dir.path());

        Lanes whole;
        LaneTarget again(mirror_dir.path(), whole);
        const auto resumed = mirror::push(project.path(), again);
        ASSERT_TRUE(resumed) << resumed.error();
        expect_consistent(mirror_dir.path());
        EXPECT_EQ(manifests(mirror_dir.path()).size(), 2u);
    }
}

TEST(MirrorPush, AFolderHoldingOtherFilesIsNotTakenOver) {
    TempDir project;
    TempDir mirror_dir;
    write_file(mirror_dir / "holiday.jpg", "x");
    write_file(project / "a.txt", "a");
    created_checkpoint(project.path(), "one");
    auto folder = mirror::folder_target(mirror_dir.path());
    const auto pushed = mirror::push(project.path(), *folder);
    ASSERT_FALSE(pushed);
    EXPECT_NE(pushed.error().find("not a tarnwick mirror"), std::string::npos) << pushed.error();
    EXPECT_FALSE(fs::exists(mirror_dir / "objects"));
}

}  // namespace
}  // namespace tarnwick::test
