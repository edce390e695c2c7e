/* rulebook_driver - binds rulebook.so the way the mail daemon does and runs
 * one file through one policy, printing what the daemon would ask.
 *
 * usage: rulebook_driver PLUGIN_DIR POLICY_XML INPUT_FILE [COMPONENT_TYPE]
 * Exit: 0 scanned, 2 loader unusable, 3 policy did not load, 4 scan failed,
 * 1 usage or binding failure. */
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "IJOXScanPolicy.h"
#include "JOXFileStreamTransport.h"

using joxsdk::IJOXError;
using joxsdk::IJOXRulebook;
using joxsdk::IJOXScanPolContextElement;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXScanResult;
using joxsdk::IJOXStreamTransport;
using joxsdk::JOXFileStreamTransport;
using joxsdk::JOXInitRulebookFunc;

namespace {

/* narrow - wide text for printing (Latin-1, "?" above). */
std::string narrow(const wchar_t *text)
{
    // Code points below 256 become the byte of the same value, others become '?', and a null
    // pointer gives an empty string.
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text)
        out.push_back(static_cast<unsigned long>(*text) < 256 ? static_cast<char>(*text) : '?');
    return out;
}

/* print_error - an error object's details on one line. */
void print_error(const char *where, IJOXError *error)
{
    std::printf("%s: error %lu level %d context \"%s\" description \"%s\"", where, error->GetID(),
                static_cast<int>(error->GetLevel()), narrow(error->GetContext()).c_str(),
                narrow(error->GetDescription()).c_str());
    // Each FindFirst/FindNextAttributeName call advances position, which then selects the value of
    // that same name.
    unsigned int position = 0;
    for (const wchar_t *name = error->FindFirstAttributeName(position); name != nullptr;
         name = error->FindNextAttributeName(position))
        std::printf(" %s=\"%s\"", narrow(name).c_str(), narrow(error->GetAttribute(position)).c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PLUGIN_DIR POLICY_XML INPUT_FILE [COMPONENT_TYPE]\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    // Without a fourth argument the input is scanned as component type JOXTestBox.
    const char *type = argc > 4 ? argv[4] : "JOXTestBox";

    // The working directory is saved and switched to the plug-in directory for loading and
    // initialising rulebook.so. It is restored only after a usable loader exists. getcwd fails for
    // a path that does not fit in 4096 bytes.
    char saved[4096];
    if (getcwd(saved, sizeof saved) == nullptr || chdir(dir.c_str()) != 0) {
        std::perror("rulebook_driver: directory");
        return 1;
    }
    std::string library = dir + "/rulebook.so";
    void *handle = dlopen(library.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::fprintf(stderr, "rulebook_driver: %s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<JOXInitRulebookFunc>(dlsym(handle, "JOXInitRulebook"));
    if (init == nullptr) {
        std::fprintf(stderr, "rulebook_driver: no JOXInitRulebook\n");
        return 1;
    }
    std::wstring wdir(dir.begin(), dir.end());
    IJOXRulebook *loader = init(wdir.c_str());
    IJOXError *loaded = loader->LoadedOK();
    // Only level JOXERR_ERROR makes the loader unusable; a warning is let through.
    if (loaded->IsError() && loaded->GetLevel() == IJOXError::JOXERR_ERROR) {
        print_error("loader", loaded);
        loader->Release();
        dlclose(handle);
        return 2;
    }
    if (chdir(saved) != 0)
        return 1;
    std::printf("loader: ok\n");
    // A second JOXInitRulebook call shows whether the same loader object comes back; that
    // reference is released at once.
    IJOXRulebook *again = init(wdir.c_str());
    std::printf("second init: %s\n", again == loader ? "same loader" : "another loader");
    again->Release();

    int status = 0;
    IJOXScanPolicy *policy = loader->CreateScanPolicy();
    // A policy that cannot load its XML gives exit 3, printing the policy's error when a policy
    // was created.
    if (policy == nullptr || !policy->LoadXMLFromFile(argv[2])) {
        if (policy != nullptr)
            print_error("policy", policy->GetError());
        status = 3;
    } else {
        std::printf("policy: ok\n");
        JOXFileStreamTransport input(argv[3], JOXFileStreamTransport::OPEN_READWRITE);
        input.SetRecommendedBase(IJOXStreamTransport::RB_NARROW);
        if (!input.IsOpen()) {
            std::printf("input: cannot open\n");
            status = 1;
        } else if (!policy->SetInputStream(input, type)) {
            print_error("input", policy->GetError());
            status = 4;
        } else if (!policy->Scan()) {
            print_error("scan", policy->GetError());
            status = 4;
        } else {
            std::printf("scan: ok\n");
            std::printf("infected: %s\n", policy->IsInfected(nullptr) ? "yes" : "no");
            // Only these three action names are asked about.
            for (const wchar_t *action : {L"quarantine", L"delete", L"passmod"})
                if (policy->DidActionOccur(action, nullptr))
                    std::printf("action: %s\n", narrow(action).c_str());
            wchar_t names[2048];
            if (policy->GetInfectionNames(names, 2048, L';', nullptr))
                std::printf("names: %s\n", narrow(names).c_str());
            long position = 0;
            for (IJOXScanResult *result = policy->FindFirstScanResult(position, nullptr); result != nullptr;
                 result = policy->FindNextScanResult(position, nullptr)) {
                // Results without infected items print no finding.
                if (result->InfectedItems() <= 0)
                    continue;
                wchar_t list[2048];
                result->GetInfectionList(list, 2048, L'\t');
                IJOXScanPolContextElement *context = result->GetScanPolContext();
                wchar_t where[512] = L"";
                if (context != nullptr)
                    context->GetScanContextString(where, 512, L'/', L':');
                std::printf("finding: %s in \"%s\" at %s\n", narrow(list).c_str(),
                            narrow(context != nullptr ? context->GetComponentName() : L"").c_str(),
                            narrow(where).c_str());
            }
        }
        // Runs for a loaded policy whatever happened to the input or the scan, before the policy
        // itself is released.
        policy->ReleaseStream();
    }
    if (policy != nullptr)
        policy->Release();
    // The loader is released before dlclose, because its code lives in rulebook.so.
    loader->Release();
    dlclose(handle);
    return status;
}
