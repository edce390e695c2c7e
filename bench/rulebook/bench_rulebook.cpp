/* bench_rulebook - the cost of the scan-policy path against the direct path.
 *
 * Scans a test box of many small parts through a policy (host choice by
 * CanRepresent, a cloned format object and a scan context per part) and,
 * side by side, hands the same parts straight to a scanner clone under
 * the same policy.  Prints both times and their ratio. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "JOXRulebook.h"
#include "JOXScanPolicy.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXScanner;

using rulebook::JOXRulebook;
using rulebook::JOXScanPolicy;

namespace {

/* seconds - wall time of a callable run n times. */
template <class F>
double seconds(int n, F &&f)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main()
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/bench_rulebook_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    fs::path dir = pattern;
    fs::copy_file(BENCH_FIXTURE_DIR "/EFMTtestbox.so", dir / "EFMTtestbox.so");
    fs::copy_file(BENCH_FIXTURE_DIR "/ESCANtest.so", dir / "ESCANtest.so");
    fs::copy_file(BENCH_DEFAULT_PATH, dir / "EFMTdefault.so");
    fs::copy_file(BENCH_RESOURCE_PATH, dir / "rulebook_eng.xml");
    std::ofstream(dir / "policy.xml")
        << "<Policy name=\"b\" maxdepth=\"9\"><TestScanner>"
           "<Word text=\"needle\" name=\"N\" action=\"delete\"/></TestScanner></Policy>";
    setenv("JOX_LANG", "en", 1);

    const int kParts = 200;
    const int kRuns = 50;
    std::string content(2000, 'x');
    content += "needle";
    std::string box = "BOX subject\n";
    for (int i = 0; i < kParts; ++i)
        box += "PART " + std::to_string(content.size()) + " p" + std::to_string(i) + "\n" + content;

    std::wstring wdir = dir.wstring();
    JOXRulebook *loader = JOXRulebook::Create(wdir.c_str());
    auto *policy = reinterpret_cast<JOXScanPolicy *>(loader->CreateScanPolicy());
    if (policy == nullptr || !policy->LoadXMLFromFile((dir / "policy.xml").c_str())) {
        std::fprintf(stderr, "bench_rulebook: policy did not load\n");
        return 1;
    }
    MemoryStream message(box);
    double viaPolicy = seconds(kRuns, [&] {
        policy->SetInputStream(message, "JOXTestBox");
        policy->Scan();
        policy->ReleaseStream();
    });
    IJOXScanner *scanner = policy->GetFirstScanner();
    double direct = seconds(kRuns, [&] {
        policy->PushScanContext("BOX", L"", -1);
        for (int i = 0; i < kParts; ++i) {
            MemoryStream part(content);
            scanner->Scan(part, L"p");
        }
        policy->ReleaseStream();
    });
    std::printf("parts per message: %d, messages: %d\n", kParts, kRuns);
    std::printf("through the policy: %.3f ms per message\n", viaPolicy * 1000 / kRuns);
    std::printf("scanner called directly: %.3f ms per message\n", direct * 1000 / kRuns);
    std::printf("ratio policy/direct: %.2f\n", direct > 0 ? viaPolicy / direct : 0.0);
    policy->Release();
    loader->Release();
    fs::remove_all(dir);
    return 0;
}
