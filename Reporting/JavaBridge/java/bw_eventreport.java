/* bw_eventreport - the management interface's way to raise events: the
 * native methods of the eventbridge library, which sends each reported
 * event to the event dispatcher.
 *
 * A handle from JNIAddEvent names one event until JNIReportEvent sends it;
 * 0 means none.  JNIAddProperty answers 0 when the value was set and 1 when
 * it was not (no string, or a handle that names no event). */
public class bw_eventreport {
    static {
        System.loadLibrary("eventbridge");
    }

    /* JNIAddEvent - a new management event; its handle, 0 when none. */
    public static native int JNIAddEvent(int event, int audience, int severity, int reason);

    /* JNIAddProperty - set a text property of the event, replacing its value. */
    public static native int JNIAddProperty(int handle, int property, String value);

    /* JNIReportEvent - send the event and forget the handle; always 0. */
    public static native int JNIReportEvent(int handle);
}
