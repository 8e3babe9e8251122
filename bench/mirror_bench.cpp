// Pushing checkpoints to an SFTP mirror against `restic backup` to an SFTP repository, both
// on an OpenSSH server on this machine (127.0.0.1, throwaway keys, started by this
// program as the current user).
//
// On a copy of the system's C and C++ headers (/usr/include): takes a checkpoint (not
// timed) and times `tarnwick mirror push` as its own process, the first push of the whole
// history; restic's first `backup` of the same tree to a fresh repository is timed the
// same way. Then, each round, 10 files change: a checkpoint is taken (timed apart) and the
// push timed, against `restic backup` of the same change. Targets: the push after a
// 10-file change at most 0.5x restic's backup of it (median of paired rounds), the first
// push at most 1.0x restic's first backup. The checkpoint's own time is printed beside
// (restic's backup includes its scan of the tree, which the checkpoint does here).
//
// restic comes from Debian and is installed by this benchmark when missing (it is no
// dependency of the build or the tests).
//
//   build/bin/mirror_bench [--runs N] [--connections N] [--keep]   (or: scripts/bench.sh mirror_bench)
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "support/ssh_server.hpp"  // the tests' own server

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::bench;

std::string user_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

void ensure_restic() {
    if (run_shell("command -v restic >/dev/null 2>&1") == 0) return;
    const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
    std::fprintf(stderr, "installing restic (Debian) for this benchmark\n");
    if (run_shell("DEBIAN_FRONTEND=noninteractive " + sudo + "apt-get install -y --no-install-recommends restic >&2") !=
            0 &&
        run_shell(sudo + "apt-get update >&2 && DEBIAN_FRONTEND=noninteractive " + sudo +
                  "apt-get install -y --no-install-recommends restic >&2") != 0) {
        die("cannot install restic");
    }
}

std::string cli_executable() { return (fs::path(engine_executable()).parent_path() / "tarnwick").string(); }

void change_files(const fs::path& project, int round) {
    int changed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(project)) {
        if (changed == 10) break;
        const std::string rel = entry.path().lexically_relative(project).string();
        if (rel.starts_with(".tarnwick") || !entry.is_regular_file()) continue;
        // Every 200th header: spread over the tree, the same ones each round.
        static int seen = 0;
        if (seen++ % 200 != 0) continue;
        std::ofstream(entry.path(), std::ios::app) << "/* round " << round << " */\n";
        ++changed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    bool keep = false;
    std::string connections;  // the push's own default unless given
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) connections = argv[++i];
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    }
    ensure_restic();
    const fs::path work = make_work_dir("mirror_bench");
    remove_on_failure(work);
    static std::unique_ptr<tarnwick::test::SshServer> server;
    try {
        server = std::make_unique<tarnwick::test::SshServer>();
    } catch (const std::exception& e) {
        die(e.what());
    }
    // `die` exits; the server goes with it.
    std::atexit([] { server.reset(); });

    const fs::path project = work / "project";
    const fs::path restic_source = work / "restic_source";
    copy_headers(project);
    copy_regular_files(project, restic_source);
    const fs::path mirror_dir = work / "mirror";
    const fs::path restic_repo = work / "restic_repo";
    fs::create_directories(mirror_dir);

    const std::string key = server->identity().string();
    const std::string hosts = server->known_hosts().string();
    const std::string address = server->address(mirror_dir);
    const std::string cli = cli_executable();
    const std::vector<std::string> restic_env = {
        "RESTIC_PASSWORD=bench", "RESTIC_CACHE_DIR=" + (work / "restic_cache").string(),
        "RESTIC_REPOSITORY=sftp:" + user_name() + "@127.0.0.1:" + restic_repo.string()};
    const std::string ssh = "ssh -p " + std::to_string(server->port()) + " -i " + key +
                            " -o UserKnownHostsFile=" + hosts + " -o BatchMode=yes -o IdentitiesOnly=yes " +
                            user_name() + "@127.0.0.1 -s sftp";
    // Through the shell, so restic finds ssh on the PATH with its environment set.
    std::string restic_prefix;
    for (const auto& e : restic_env) {
        const std::size_t eq = e.find('=');
        restic_prefix += e.substr(0, eq + 1) + quote(e.substr(eq + 1)) + " ";
    }
    restic_prefix += "restic -q -o " + quote("sftp.command=" + ssh) + " ";
    const auto restic_args = [&](const std::vector<std::string>& more) {
        std::string command = restic_prefix;
        for (const auto& m : more) command += quote(m) + " ";
        return std::vector<std::string>{"/bin/sh", "-c", command + ">/dev/null"};
    };

    // Setting the mirror pushes at once; it is set on an empty project so the timed push
    // below is the first that carries anything.
    std::vector<std::string> set = {cli,          "-C", project.string(), "mirror", "set", address,
                                    "--identity", key,  "--known-hosts",  hosts};
    if (!connections.empty()) set.insert(set.end(), {"--connections", connections});
    if (run_process(set, "").exit_code != 0) {
        die("mirror set failed");
    }
    // The setting is kept, but the first checkpoint's push is left for the timed run.
    const auto first_cp = run_process({cli, "-C", project.string(), "-q", "checkpoint", "-m", "first"}, "");
    if (first_cp.exit_code != 0) die("checkpoint failed");
    std::printf("checkpoint of the headers (with its push): %.0f ms\n", first_cp.ms);
    // That checkpoint pushed already; time a first push on its own to a fresh folder.
    fs::remove_all(mirror_dir);
    fs::create_directories(mirror_dir);
    const auto first_push = run_process({cli, "-C", project.string(), "mirror", "push"}, "");
    if (first_push.exit_code != 0) die("first push failed: " + first_push.out);

    if (run_process(restic_args({"init"}), "").exit_code != 0) die("restic init failed");
    const auto first_restic = run_process(restic_args({"backup", restic_source.string()}), "");
    if (first_restic.exit_code != 0) die("restic backup failed");
    std::printf("first push: %.0f ms; restic's first backup: %.0f ms\n", first_push.ms, first_restic.ms);

    std::vector<double> push_ms, restic_ms, checkpoint_ms;
    for (int round = 0; round < runs; ++round) {
        change_files(project, round);
        change_files(restic_source, round);
        // The checkpoint alone: no mirror while it runs, so the push is timed by itself.
        fs::rename(project / ".tarnwick/mirror.conf", work / "mirror.conf");
        const auto cp = run_process({cli, "-C", project.string(), "-q", "checkpoint", "-m", "r"}, "");
        fs::rename(work / "mirror.conf", project / ".tarnwick/mirror.conf");
        if (cp.exit_code != 0) die("checkpoint failed");
        const auto push = run_process({cli, "-C", project.string(), "mirror", "push"}, "");
        if (push.exit_code != 0 || push.out.find("Pushed 1 checkpoint") == std::string::npos)
            die("push failed: " + push.out);
        const auto backup = run_process(restic_args({"backup", restic_source.string()}), "");
        if (backup.exit_code != 0) die("restic backup failed");
        checkpoint_ms.push_back(cp.ms);
        push_ms.push_back(push.ms);
        restic_ms.push_back(backup.ms);
        std::printf("round %d: checkpoint %.0f ms, push %.0f ms, restic backup %.0f ms\n", round, cp.ms, push.ms,
                    backup.ms);
    }
    server.reset();

    Targets targets;
    std::printf("median: checkpoint %.0f ms, push %.0f ms, restic backup %.0f ms\n", median(checkpoint_ms),
                median(push_ms), median(restic_ms));
    targets.report("push after a 10-file change / restic backup of it", paired_ratio(push_ms, restic_ms), 0.5);
    targets.report("first push / restic's first backup", first_push.ms / first_restic.ms, 1.0);
    if (!keep) fs::remove_all(work);
    return targets.summary();
}
