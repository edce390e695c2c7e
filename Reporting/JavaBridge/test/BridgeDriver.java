import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/* BridgeDriver - raises events through bw_eventreport from several threads.
 *
 * Arguments: threads, events per thread.  Every event is 18100 for the
 * administrators (1) at detection (16) with reason (i % 10); property 9 is
 * set twice (the second value, "t<thread> i<i> \u00e9\u4e2d", must win),
 * property 12 names the thread, property 1 gets a null string (refused).
 * Each event is reported twice: the second report must do nothing.  Also
 * tries handle 0 and a handle that was never given out.  Prints "ok" and
 * exits 0, or prints every failed check and exits 1. */
public class BridgeDriver {
    static final List<String> failures = Collections.synchronizedList(new ArrayList<>());

    static void check(boolean good, String what) {
        if (!good)
            failures.add(what);
    }

    static void raise(int t, int i) {
        String at = "t" + t + " i" + i;
        int h = bw_eventreport.JNIAddEvent(18100, 1, 16, i % 10);
        check(h != 0, at + ": no handle");
        check(bw_eventreport.JNIAddProperty(h, 9, "first") == 0, at + ": first value not set");
        check(bw_eventreport.JNIAddProperty(h, 9, at + " \u00e9\u4e2d") == 0, at + ": second value not set");
        check(bw_eventreport.JNIAddProperty(h, 1, null) == 1, at + ": null string taken");
        check(bw_eventreport.JNIAddProperty(h, 12, "thread " + t) == 0, at + ": thread not set");
        check(bw_eventreport.JNIReportEvent(h) == 0, at + ": report did not answer 0");
        check(bw_eventreport.JNIReportEvent(h) == 0, at + ": second report did not answer 0");
        check(bw_eventreport.JNIAddProperty(h, 9, "late") == 1, at + ": property of a reported event taken");
    }

    public static void main(String[] args) throws InterruptedException {
        int threads = Integer.parseInt(args[0]);
        int perThread = Integer.parseInt(args[1]);
        check(bw_eventreport.JNIReportEvent(0) == 0, "report of handle 0");
        check(bw_eventreport.JNIAddProperty(0, 9, "x") == 0, "property of handle 0");
        check(bw_eventreport.JNIAddProperty(0x7ffffff0, 9, "x") == 1, "property of a forged handle");
        check(bw_eventreport.JNIReportEvent(0x7ffffff0) == 0, "report of a forged handle");
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; ++t) {
            final int id = t;
            workers[t] = new Thread(() -> {
                for (int i = 0; i < perThread; ++i)
                    raise(id, i);
            });
            workers[t].start();
        }
        for (Thread w : workers)
            w.join();
        if (failures.isEmpty()) {
            System.out.println("ok");
            return;
        }
        for (String f : failures)
            System.out.println("FAIL " + f);
        System.exit(1);
    }
}
