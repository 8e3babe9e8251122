// The objects of a creation written before its transaction: each content the catalogue
// does not have yet, once, on a pool of writers, so the catalogue stays locked only for
// the rows.
#include <algorithm>

#include "base/hash.hpp"
#include "base/threads.hpp"
#include "checkpoint/create_steps.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::create {
namespace {

using base::Digest;

constexpr std::size_t kMaxWriters = 8;
constexpr std::size_t kKnownBatch = 2048;

// Which of the given contents the catalogue has, asked in batches of one statement each
// (one read lock per batch, not one per file). Hashes are hexadecimal: nothing to escape.
Result<std::vector<Digest>> catalogued_contents(Connection& db, const snapshot::Snapshot& files,
                                                const std::vector<std::size_t>& candidates) {
    auto stmt = db.prepare("SELECT o.hash FROM json_each(?) AS j JOIN cas_objects AS o ON o.hash = j.value");
    if (!stmt) return fail(stmt.error());
    std::vector<Digest> known;
    std::string hashes;
    char hex[64];
    for (std::size_t from = 0; from < candidates.size(); from += kKnownBatch) {
        hashes.assign("[");
        for (std::size_t k = from; k < std::min(candidates.size(), from + kKnownBatch); ++k) {
            if (hashes.size() > 1) hashes += ',';
            base::to_hex(files.digest(candidates[k]), hex);
            hashes.append("\"").append(hex, sizeof hex).append("\"");
        }
        hashes += ']';
        stmt->reset();
        if (auto b = stmt->bind_text(1, hashes); !b) return fail(b.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto hash = stmt->text_view(0);
            if (!hash) return fail(hash.error());
            if (auto digest = base::digest_from_hex(*hash)) known.push_back(*digest);
        }
    }
    std::sort(known.begin(), known.end());
    return known;
}

}  // namespace

Result<WrittenObjects> write_new_objects(const fs::path& root, Connection& db, const CreatePlan& plan,
                                         base::Progress* progress, const KeptObjects* kept) {
    const snapshot::Snapshot& files = plan.files;
    WrittenObjects written;
    // One candidate per content that is not reused, at its first file: the files to store,
    // ordered by content and then by position, keep the first of every run.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.sources[i] == ObjectSource::store) candidates.push_back(i);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&files](std::size_t a, std::size_t b) { return files.digest(a) < files.digest(b); });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [&files](std::size_t a, std::size_t b) { return files.digest(a) == files.digest(b); }),
                     candidates.end());
    if (candidates.empty()) return written;
    auto known = catalogued_contents(db, files, candidates);
    if (!known) return fail(known.error());
    std::vector<std::size_t> jobs;
    for (const std::size_t i : candidates) {
        if (!std::binary_search(known->begin(), known->end(), files.digest(i))) jobs.push_back(i);
    }
    known->clear();
    known->shrink_to_fit();
    candidates.clear();
    candidates.shrink_to_fit();
    if (jobs.empty()) return written;
    // Written in plan order, so a failure reported is that of the first file to fail.
    std::sort(jobs.begin(), jobs.end());
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (const std::size_t i : jobs) bytes += files.file_size(i);
        progress->stage(base::ProgressStage::storing, jobs.size(), bytes);
    }
    auto writer = store::ObjectWriter::open(root);
    if (!writer) return fail(writer.error());

    written.resize(files.size());
    struct NoState {};
    const Status all = base::run_jobs<NoState>(
        jobs.size(), std::min(base::worker_count(kMaxWriters), jobs.size()), 1, [&](NoState&, std::size_t j) -> Status {
            const std::size_t i = jobs[j];
            auto stored = [&]() -> Result<store::ObjectStorage> {
                std::optional<std::optional<store::ObjectStorage>> placed;
                if (kept != nullptr) placed = kept->find(files.digest(i));
                // Written while the snapshot read it.
                if (placed && *placed) return **placed;
                // Found in place while the snapshot read it: taken once it checks out.
                if (placed) {
                    if (auto adopted = writer->adopt(files.hash_hex(i), files.file_size(i))) return adopted;
                }
                // Not read by this creation, or what stood in place did not check out: the
                // file's content is written into the store from the file.
                return writer->write(files.path(i), files.hash_hex(i), files.file_size(i));
            }();
            if (!stored) return fail(std::move(stored.error()));
            written[i] =
                WrittenObject{stored->compression == "zstd" ? WrittenObject::Kind::zstd : WrittenObject::Kind::plain,
                              stored->stored_size};
            base::progress_file(progress, files.file_size(i));
            return {};
        });
    if (!all) return fail(all.error());
    if (auto synced = writer->sync(); !synced) return fail(synced.error());
    return written;
}

}  // namespace tarnwick::checkpoint::create
