/* JOXTypes - small shared types of the component model.
 *
 * ScanAction values are binary contract (callers distinguish 0, 1, 4 and
 * 5; 2 and 3 both mean "changed, write it back"). */
#ifndef JOX_TYPES_H
#define JOX_TYPES_H

namespace joxsdk {

enum ScanAction {
    JOX_SCAN_UNCHANGED = 0,        // scanned, nothing to do
    JOX_SCAN_FAILED = 1,           // the scan failed
    JOX_SCAN_CHANGED = 2,          // changed: write it back
    JOX_SCAN_CHANGED_WRITE = 3,    // changed: write it back
    JOX_SCAN_CHANGED_NOWRITE = 4,  // changed, cannot be written back in place
    JOX_SCAN_REPLACE_WARNING = 5   // replace the object by a warning text
};

/* AttributeType - the kind of a scan host's named attribute. */
enum AttributeType { JOX_ATTR_NARROW = 0, JOX_ATTR_WIDE = 1, JOX_ATTR_INT = 2, JOX_ATTR_BINARY = 3 };

}  // namespace joxsdk

#endif
