/* mime_driver - binds rulebook.so as the mail daemon does and runs one mail
 * file through a policy with the component type "JOXMIMEMsg"; the file is
 * rewritten in place when the message changes.
 *
 * usage: mime_driver PLUGIN_DIR POLICY_XML MAIL_FILE [DISCLAIMER]
 * With DISCLAIMER (UTF-8) the text is appended to the message's bodies
 * through its mail view instead of scanning.
 * Prints the scan's answer and findings; exit 0 done, 1 usage or binding,
 * 2 loader, 3 policy, 4 scan failed. */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

#include "IJOXMessage.h"
#include "IJOXScanPolicy.h"
#include "JOXFileStreamTransport.h"

using joxsdk::IJOXError;
using joxsdk::IJOXMessage;
using joxsdk::IJOXRulebook;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXScanResult;
using joxsdk::IJOXStreamTransport;
using joxsdk::JOXFileStreamTransport;
using joxsdk::JOXInitRulebookFunc;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

namespace {

// Converts one wide character at a time with wctomb under the current LC_CTYPE locale, which main
// sets to C.UTF-8. Any character that wctomb cannot encode becomes "?", and a null pointer gives
// an empty string.
std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        char buffer[8];
        int n = std::wctomb(buffer, *text);
        out.append(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("?"));
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PLUGIN_DIR POLICY_XML MAIL_FILE [DISCLAIMER]\n", argv[0]);
        return 1;
    }
    // LC_CTYPE must be set before narrow() and mbstowcs() run, because both convert through the
    // current locale. Otherwise non-ASCII characters in findings, errors or the disclaimer would
    // fail to convert.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string dir = argv[1];
    // RTLD_NOW resolves every symbol while loading, so an unresolved symbol is reported here
    // through dlerror() instead of failing on first use.
    void *handle = dlopen((dir + "/rulebook.so").c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::fprintf(stderr, "mime_driver: %s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<JOXInitRulebookFunc>(dlsym(handle, "JOXInitRulebook"));
    if (init == nullptr)
        return 1;
    // Each byte of the directory becomes one wide character of the same value; no locale
    // conversion is applied to the path.
    std::wstring wdir(dir.begin(), dir.end());
    IJOXRulebook *loader = init(wdir.c_str());
    // Only an error at JOXERR_ERROR level stops the run with status 2. An error result at any
    // other level lets the policy be created.
    if (loader->LoadedOK()->IsError() && loader->LoadedOK()->GetLevel() == IJOXError::JOXERR_ERROR) {
        std::printf("loader: %s\n", narrow(loader->LoadedOK()->GetDescription()).c_str());
        loader->Release();
        return 2;
    }
    int status = 0;
    IJOXScanPolicy *policy = loader->CreateScanPolicy();
    // The mail file is opened read-write so the policy can rewrite it in place when the message
    // changes. RB_NARROW recommends the narrow byte view of its content.
    JOXFileStreamTransport input(argv[3], JOXFileStreamTransport::OPEN_READWRITE);
    input.SetRecommendedBase(IJOXStreamTransport::RB_NARROW);
    // The branches are exclusive. A bad policy gives status 3 with nothing printed, a refused
    // input gives 4, and the disclaimer and scan paths follow. The releases after the chain run on
    // every path.
    if (!policy->LoadXMLFromFile(argv[2])) {
        status = 3;
    } else if (!input.IsOpen() || !policy->SetInputStream(input, "JOXMIMEMsg")) {
        std::printf("input: refused\n");
        status = 4;
    } else if (argc > 4) {
        // The buffer holds the disclaimer's byte count plus one. A UTF-8 string never has more
        // characters than bytes, so the result and its terminator fit; for example "é5" is 3
        // bytes, a buffer of 4, and n = 2. An invalid sequence returns -1 and leaves the text
        // empty.
        std::wstring text(std::string(argv[4]).size() + 1, L'\0');
        size_t n = std::mbstowcs(text.data(), argv[4], text.size());
        text.resize(n == static_cast<size_t>(-1) ? 0 : n);
        IJOXScanHost *host = policy->GetScanHost();
        auto *message = reinterpret_cast<IJOXMessage *>(host->QueryInterface("IJOXMessage"));
        // When the host has no IJOXMessage interface, -1 is printed and AppendToBodyText is never
        // called.
        std::printf("disclaimer: %d\n", message != nullptr ? message->AppendToBodyText(text.c_str()) : -1);
        host->Release();
    } else {
        IJOXScanHost *host = policy->GetScanHost();
        ScanAction action = host->Scan(*policy);
        host->Release();
        std::printf("answer: %d\n", static_cast<int>(action));
        // A failed scan prints the policy's error and sets status 4, but the findings collected so
        // far are still listed below.
        if (action == JOX_SCAN_FAILED) {
            std::printf("error: %lu %s\n", policy->GetError()->GetID(),
                        narrow(policy->GetError()->GetDescription()).c_str());
            status = 4;
        }
        // FindFirstScanResult sets this cursor and FindNextScanResult advances it, so one variable
        // must be shared across the whole loop.
        long position = 0;
        for (IJOXScanResult *result = policy->FindFirstScanResult(position, nullptr); result != nullptr;
             result = policy->FindNextScanResult(position, nullptr)) {
            wchar_t list[1024];
            wchar_t where[1024] = L"";
            // Infection names are joined with ';' and the context path uses '/' and ':', giving
            // lines such as "MAILMSG/MIME/BODY/TXTFILE:Message body". Both calls are capped at
            // 1024 wide characters.
            result->GetInfectionList(list, 1024, L';');
            result->GetScanPolContext()->GetScanContextString(where, 1024, L'/', L':');
            std::printf("finding: %s at %s\n", narrow(list).c_str(), narrow(where).c_str());
        }
    }
    // Teardown runs in reverse order of creation: stream, then policy, then loader, and the
    // library is closed last because all these objects come from its code.
    policy->ReleaseStream();
    policy->Release();
    loader->Release();
    dlclose(handle);
    return status;
}
