// A stand-in libquenda.so for the engine agent's error paths: what it
// answers is chosen by the environment of the test.
//   FAKE_QUENDA_INIT=fail     AVInitialise answers AVE_DRIVERFAILURE
//   FAKE_QUENDA_SCAN=<mode>   AVScanObject (not a name check) answers:
//     code:N       code N
//     repairs:N    asks AVM_QUERYDENYREPAIR N times, then answers 1
//     application  a clean scan that counts one application object
// A name check of a name that begins with "decline" answers
// AVE_INVALIDSCANOBJECT.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quenda_api.h"

namespace {
int g_engine;

std::string name_of(const AV_PARAMETERS *list, bool &check, AV_CALLBACK &cb, void *&user)
{
    std::string name;
    for (int i = 0; i < list->nparameters; ++i) {
        const AV_SINGLEPARAMETER &p = list->parameters[i];
        if (p.parameter_code == AVP_OBJECTNAME)
            name.assign(static_cast<const char *>(p.attributes),
                        strnlen(static_cast<const char *>(p.attributes), p.attributes_size));
        if (p.parameter_code == AVP_CHECKNAME)
            check = true;
        if (p.parameter_code == AVP_CALLBACKFN)
            cb = reinterpret_cast<AV_CALLBACK>(p.attributes);
        if (p.parameter_code == AVP_CALLBACKCONTEXT)
            user = p.attributes;
    }
    return name;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) AV_ERROR AVInitialise(AV_PARAMETERS *, AV_INITRESULT *r)
{
    const char *mode = getenv("FAKE_QUENDA_INIT");
    if (mode && strcmp(mode, "fail") == 0)
        return AVE_DRIVERFAILURE;
    r->engine_handle = &g_engine;
    strcpy(r->jox_engine_ver, "fake");
    return AVE_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) AV_ERROR AVScanObject(HENGINE, AV_PARAMETERS *list,
                                                                        AV_SCANRESULT *r)
{
    bool check = false;
    AV_CALLBACK cb = nullptr;
    void *user = nullptr;
    std::string name = name_of(list, check, cb, user);
    if (check)
        return name.rfind("decline", 0) == 0 ? AVE_INVALIDSCANOBJECT : AVE_SUCCESS;
    std::string mode = getenv("FAKE_QUENDA_SCAN") ? getenv("FAKE_QUENDA_SCAN") : "";
    AV_SCANNERHANDLE handle{nullptr, user};
    if (mode.rfind("code:", 0) == 0)
        return static_cast<AV_ERROR>(atoi(mode.c_str() + 5));
    if (mode.rfind("repairs:", 0) == 0) {
        AV_INFECTION inf{};
        inf.structure_size = sizeof inf;
        strcpy(inf.virus_name, "Fake.Virus");
        cb(&handle, AVM_OBJECTINFECTED, 0, reinterpret_cast<uintptr_t>(&inf));
        int n = atoi(mode.c_str() + 8);
        for (int i = 0; i < n; ++i)
            cb(&handle, AVM_QUERYDENYREPAIR, 0, 0);
        return AVE_CRITICALERROR;
    }
    if (mode == "application")
        r->nobjects_application = 1;
    else
        r->nobjects_clean = 1;
    return AVE_SUCCESS;
}
