/* JNIExports - the native methods of bw_eventreport and the library's load
 * and unload hooks.  The declarations come from the header that javac
 * writes for the Java class, so a name or signature that does not match
 * the Java side fails to compile.
 *
 * Promises: a null or unreadable Java string answers 1 and changes nothing;
 * JNIReportEvent always answers 0.  Refuses: nothing else is exported. */
#include "bw_eventreport.h"

#include "EventBridge.h"
#include "IPCSender.h"

#include <jni.h>

using evrep::CIPCSender;
using evrep::GW_EVENT;

using eventbridge::Bridge;

/* JNI_OnLoad - connect to the dispatcher as the library is loaded. */
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *, void *)
{
    Bridge::instance().open(std::make_unique<CIPCSender>(eventbridge::kClientConfig));
    return JNI_VERSION_1_8;
}

/* JNI_OnUnload - send what is queued and close the connection. */
extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM *, void *)
{
    Bridge::instance().close();
}

/* bridge_exit - the JVM does not unload the library when the process ends:
 * still give the queued events their chance to leave. */
__attribute__((destructor)) static void bridge_exit()
{
    Bridge::instance().drain();
}

/* JNIAddEvent - a new management event of the bridge; its handle. */
JNIEXPORT jint JNICALL Java_bw_1eventreport_JNIAddEvent(JNIEnv *, jclass, jint event, jint audience,
                                                        jint severity, jint reason)
{
    return Bridge::instance().AddEvent(event, audience, severity, reason);
}

/* JNIAddProperty - a text property from a Java string; 1 when not set. */
JNIEXPORT jint JNICALL Java_bw_1eventreport_JNIAddProperty(JNIEnv *env, jclass, jint handle, jint property,
                                                           jstring value)
{
    // Reading a null string would fault inside the JVM.
    if (value == nullptr)
        return 1;
    const char *bytes = env->GetStringUTFChars(value, nullptr);
    if (bytes == nullptr)
        return 1;
    int result = Bridge::instance().AddProperty(handle, property, bytes);
    env->ReleaseStringUTFChars(value, bytes);
    return result;
}

/* JNIReportEvent - send the handle's event once and forget it; 0. */
JNIEXPORT jint JNICALL Java_bw_1eventreport_JNIReportEvent(JNIEnv *, jclass, jint handle)
{
    if (std::unique_ptr<GW_EVENT> event = Bridge::instance().RemoveEvent(handle))
        Bridge::instance().SendEvent(*event);
    return 0;
}
