// A scripted stand-in libquenda.so for the agent's side of the engine
// interface: the test installs a script (FakeQuendaSetScript, found with
// dlsym) that AVScanObject runs with the caller's callback, handle and I/O
// handle; name checks answer success.  Every call's parameter tags are
// kept for the test (FakeQuendaTags).
#include <cstring>
#include <vector>

#include "quenda_api.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

typedef AV_ERROR (*FakeScript)(AV_CALLBACK callback, AV_SCANNERHANDLE *handle, void *io,
                               AV_SCANRESULT *result);

namespace {
int g_engine;
FakeScript g_script = nullptr;
std::vector<int> g_tags;
}  // namespace

FAKE_EXPORT void FakeQuendaSetScript(FakeScript script)
{
    g_script = script;
}

FAKE_EXPORT const std::vector<int> *FakeQuendaTags()
{
    return &g_tags;
}

FAKE_EXPORT AV_ERROR AVInitialise(AV_PARAMETERS *, AV_INITRESULT *r)
{
    r->engine_handle = &g_engine;
    return AVE_SUCCESS;
}

FAKE_EXPORT AV_ERROR AVScanObject(HENGINE, AV_PARAMETERS *list, AV_SCANRESULT *result)
{
    AV_CALLBACK callback = nullptr;
    AV_SCANNERHANDLE handle{&g_engine, nullptr};
    void *io = nullptr;
    bool check = false;
    g_tags.clear();
    for (int i = 0; i < list->nparameters; ++i) {
        const AV_SINGLEPARAMETER &p = list->parameters[i];
        g_tags.push_back(p.parameter_code);
        if (p.parameter_code == AVP_CALLBACKFN)
            callback = reinterpret_cast<AV_CALLBACK>(p.attributes);
        else if (p.parameter_code == AVP_CALLBACKCONTEXT)
            handle.user_data = p.attributes;
        else if (p.parameter_code == AVP_OBJECTHANDLE)
            io = p.attributes;
        else if (p.parameter_code == AVP_CHECKNAME)
            check = true;
    }
    if (check || !g_script)
        return AVE_SUCCESS;
    return g_script(callback, &handle, io, result);
}

FAKE_EXPORT AV_ERROR AVClose(HENGINE)
{
    return AVE_SUCCESS;
}
