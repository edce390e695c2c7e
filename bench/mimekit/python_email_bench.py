"""Times Python's email package (compat32) on one message file: parse with
BytesParser, assemble with as_bytes() after changing the Subject, the same
steps the kit is timed on.  Prints "parse_seconds assemble_seconds"."""
import sys
import time
from email import policy
from email.parser import BytesParser

data = open(sys.argv[1], "rb").read()
t0 = time.perf_counter()
msg = BytesParser(policy=policy.compat32).parsebytes(data)
t1 = time.perf_counter()
msg.replace_header("Subject", "changed")
out = msg.as_bytes()
t2 = time.perf_counter()
assert len(out) > 0
print("%.9f %.9f" % (t1 - t0, t2 - t1))
