// Throughput of the diff secret scanner on two generated diffs of about 50 MB each:
//   ordinary     source files with hunks of mostly added code lines and a few hundred secrets;
//   adversarial  added lines of about a megabyte each, built so that a backtracking engine
//                would retry from every possible start (prefixes that almost match, long
//                runs a quantifier must give back, values of several megabytes).
// Prints MB/s for both, the adversarial kinds one by one, and the ratio of adversarial to
// ordinary throughput, which must stay at 0.25 or more. Every scan runs in a fresh process,
// as a one-shot request does: automata that earlier scans warmed would flatter the figures.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "secrets/secrets.hpp"

namespace {

using tarnwick::secrets::scan_unified_diff;

constexpr std::size_t kTargetBytes = 50u << 20;
constexpr int kRuns = 3;

std::string cycle(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string chars(std::size_t n, std::string_view alphabet) {
        std::string out(n, ' ');
        for (auto& c : out) c = alphabet[below(alphabet.size())];
        return out;
    }

    std::string alnum(std::size_t n) {
        return chars(n, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    }

    std::string code_line() {
        static const char* const names[] = {"result", "items",   "count",   "total",    "buffer",  "index",
                                            "config", "handler", "request", "response", "value",   "offset",
                                            "logger", "session", "user_id", "payload",  "options", "cursor"};
        static const char* const calls[] = {"compute_total", "load_items", "parse",  "render",     "send",
                                            "validate",      "len",        "append", "format_row", "open_stream"};
        const auto name = [&] { return std::string(names[below(std::size(names))]); };
        switch (below(8)) {
            case 0:
                return "    " + name() + " = " + calls[below(std::size(calls))] + "(" + name() + ", " + name() + ")";
            case 1: return "    if " + name() + " > " + std::to_string(below(1000)) + ":";
            case 2: return "        return " + name() + "." + calls[below(std::size(calls))] + "()";
            case 3: return "    # " + name() + " holds the " + name() + " of the current " + name();
            case 4: return "    for " + name() + " in " + name() + ":";
            case 5: return "    " + name() + "[\"" + name() + "\"] = " + std::to_string(below(100000));
            case 6:
                return "def " + std::string(calls[below(std::size(calls))]) + "_" + std::to_string(below(99)) +
                       "(self, " + name() + "):";
            default: return "    logger.info(\"" + name() + " %s\", " + name() + ")";
        }
    }

    // One secret of each kind in turn, as it might appear in a source line.
    std::string secret_line(std::size_t kind) {
        switch (kind % 13) {
            case 0: return "KEY = \"\"\"-----BEGIN RSA PRIVATE KEY-----";
            case 1: return "GITHUB = \"ghp_" + alnum(36) + "\"";
            case 2: return "SLACK = \"xoxb-" + alnum(12) + "-" + alnum(24) + "\"";
            case 3: return "stripe.api_key = \"sk_live_" + alnum(24) + "\"";
            case 4: return "AWS_ID = \"AKIA" + chars(16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") + "\"";
            case 5:
                return "MAPS = \"AIzaSy" + chars(32, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789_-") + alnum(1) +
                       "\"";
            case 6: return "CLAUDE = \"sk-ant-api03-" + alnum(80) + "\"";
            case 7: return "OPENAI = \"sk-" + alnum(48) + "\"";
            case 8: return "url = \"https://maps.example.com/api/geocode?key=" + alnum(32) + "\"";
            case 9: return "auth = \"eyJ" + alnum(20) + ".eyJ" + alnum(40) + "." + alnum(43) + "\"";
            case 10: return "DB = \"postgres://app:" + alnum(16) + "@db.internal:5432/app\"";
            case 11: return "creds = {\"type\": \"service_account\", \"project_id\": \"demo\"}";
            default: return "    password = \"" + alnum(24) + "\"";
        }
    }

private:
    std::mt19937_64 rng_;
};

struct Diff {
    std::string text;
    std::size_t planted = 0;
};

Diff ordinary_diff() {
    Generator g(20240601);
    Diff diff;
    diff.text.reserve(kTargetBytes + (1 << 20));
    constexpr std::size_t kSecrets = 400;
    // One planted secret about every `every` added lines spreads them over the whole diff.
    const std::size_t every = kTargetBytes / 50 / kSecrets;
    std::size_t added = 0;
    for (std::size_t file = 0; diff.text.size() < kTargetBytes; ++file) {
        const std::string path = "src/module_" + std::to_string(file) + ".py";
        diff.text += "diff --git a/" + path + " b/" + path + "\nindex 83db48f..bf269f4 100644\n--- a/" + path +
                     "\n+++ b/" + path + "\n";
        std::size_t line = 1 + g.below(500);
        for (int hunk = 0; hunk < 4; ++hunk) {
            diff.text += "@@ -" + std::to_string(line) + ",40 +" + std::to_string(line) + ",52 @@ def main():\n";
            for (int i = 0; i < 60; ++i) {
                const std::size_t roll = g.below(100);
                if (roll < 8) {
                    diff.text += " " + g.code_line() + "\n";
                } else if (roll < 12) {
                    diff.text += "-" + g.code_line() + "\n";
                } else if (++added % every == 0 && diff.planted < kSecrets) {
                    diff.text += "+" + g.secret_line(diff.planted++) + "\n";
                } else {
                    diff.text += "+" + g.code_line() + "\n";
                }
            }
            line += 100;
        }
    }
    return diff;
}

struct Section {
    std::string name;
    std::string text;
};

// Each kind fills about a sixth of the target with lines of about 1 MB.
std::vector<Section> adversarial_sections() {
    Generator g(7);
    constexpr std::size_t kLine = 1u << 20;
    const std::size_t per_kind = kTargetBytes / 6;
    const auto lines = [&](const std::function<std::string()>& make) {
        std::string text = "@@ -1,1 +1,100 @@\n";
        while (text.size() < per_kind) text += "+" + make() + "\n";
        return text;
    };
    std::vector<Section> sections;
    // Every "scheme://user:" is a start whose password part runs to the end of the line
    // looking for an '@' that never comes.
    sections.push_back({"db-url near misses", lines([&] { return cycle("redis://a:mysql://b:", kLine); })});
    // Every "-eyJ" is a start whose first segment runs to the end of the line looking for a dot.
    sections.push_back({"jwt near misses", lines([&] { return cycle("-eyJ" + g.alnum(6), kLine); })});
    // Prefixes of every table rule and keywords of the generic rule, each a little short.
    sections.push_back({"short prefixes", lines([&] {
                            return cycle(" ghp_" + g.alnum(19) + " sk-" + g.alnum(31) + " AKIA" + g.alnum(15) +
                                             " AIzaSy" + g.alnum(32) + " xoxb-12345 token=" + g.alnum(15) +
                                             " ?key=" + g.alnum(15) + " sk_live_" + g.alnum(15) +
                                             " -----BEGIN RSA PUBLIC KEY-----",
                                         kLine);
                        })});
    // Long runs a greedy quantifier must give back, ended by a character that breaks the match.
    sections.push_back({"long runs", lines([&] {
                            switch (g.below(4)) {
                                case 0: return "ghp_" + g.alnum(kLine) + "_";
                                case 1: return "-----BEGIN " + cycle("RSA ", kLine) + "PUBLIC KEY-----";
                                case 2: return "password" + cycle(" \t", kLine) + "!";
                                default: return "eyJ" + g.alnum(kLine / 2) + ".eyJ" + g.alnum(kLine / 2) + ".x";
                            }
                        })});
    // Token bodies crowded with prefixes, so the automata follow many candidates at once.
    sections.push_back({"crowded prefixes", lines([&] {
                            std::string line;
                            while (line.size() < kLine) {
                                line += g.below(2) ? "AIzaSy" : "sk-ant-";
                                line += g.chars(1 + g.below(12), "abcXYZ019_-");
                            }
                            return line;
                        })});
    // Values of a megabyte: reported, so the value has to be found and redacted.
    sections.push_back({"megabyte values", lines([&] {
                            return g.below(2) ? "api_key: '" + g.chars(kLine, "abcdef0123456789+/=") + "'"
                                              : "url = \"postgres://u:" + g.alnum(kLine) + "@host/db\"";
                        })});
    return sections;
}

struct Timing {
    double cpu_mb_per_s = 0;
    double wall_mb_per_s = 0;
    std::size_t findings = 0;
};

struct Seconds {
    double cpu = 0;
    double wall = 0;
};

double cpu_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One timed scan in a fresh child process, the way the engine meets a request in one-shot
// mode: patterns compiled (outside the timing) and every automaton still empty. The
// parent never scans, so no child inherits warm automata.
bool cold_scan(const std::string& diff, Seconds& seconds, std::size_t& findings) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::close(fds[0]);
        (void)scan_unified_diff("+compile the patterns", "");
        const double cpu_start = cpu_now(), wall_start = wall_now();
        const std::size_t n = scan_unified_diff(diff, "src/app.py").size();
        const Seconds took{cpu_now() - cpu_start, wall_now() - wall_start};
        const bool ok = ::write(fds[1], &took, sizeof took) == sizeof took && ::write(fds[1], &n, sizeof n) == sizeof n;
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    const bool ok = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds &&
                    ::read(fds[0], &findings, sizeof findings) == sizeof findings;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Timing time_scan(const std::string& diff) {
    Seconds best{1e300, 1e300};
    std::size_t findings = 0;
    for (int run = 0; run < kRuns; ++run) {
        Seconds seconds;
        if (!cold_scan(diff, seconds, findings)) {
            std::perror("cold scan");
            std::exit(1);
        }
        best.cpu = std::min(best.cpu, seconds.cpu);
        best.wall = std::min(best.wall, seconds.wall);
    }
    const double mb = static_cast<double>(diff.size()) / (1 << 20);
    return {mb / best.cpu, mb / best.wall, findings};
}

void print(const char* indent, const std::string& name, const std::string& diff, const Timing& t) {
    std::printf("%s%-*s %6.1f MB  %7.1f MB/s cpu  %7.1f MB/s wall  %zu findings\n", indent,
                22 - static_cast<int>(std::strlen(indent)), name.c_str(), diff.size() / 1048576.0, t.cpu_mb_per_s,
                t.wall_mb_per_s, t.findings);
}

}  // namespace

int main() {
    const Diff ordinary = ordinary_diff();
    const auto sections = adversarial_sections();
    std::string adversarial;
    for (const auto& s : sections) adversarial += s.text;

    std::printf(
        "best of %d scans, each in a fresh process with empty automata; MB/s per second of CPU time\n"
        "(steady on a shared machine) and per second of wall time\n",
        kRuns);
    const Timing o = time_scan(ordinary.text);
    print("", "ordinary", ordinary.text, o);
    std::printf("  (%zu secrets planted)\n", ordinary.planted);
    const Timing a = time_scan(adversarial);
    print("", "adversarial", adversarial, a);
    for (const auto& s : sections) print("  ", s.name, s.text, time_scan(s.text));
    const double ratio = a.cpu_mb_per_s / o.cpu_mb_per_s;
    std::printf("ratio adversarial/ordinary %.2f cpu, %.2f wall (target >= 0.25): %s\n", ratio,
                a.wall_mb_per_s / o.wall_mb_per_s, ratio >= 0.25 ? "ok" : "BELOW TARGET");
    return 0;
}
