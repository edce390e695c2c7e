"""smtp_recorder - an aiosmtpd handler for the mail transport tests.

Each recipient is answered by its local part: "temp..." gets 451, "perm..."
gets 550, "busy..." gets 450 while the file "refuse-busy" exists in the output
directory, any other 250.  Every message is stored in the output directory as
<name>-<n>.eml (the data exactly as received, dot-unstuffed) beside
<name>-<n>.json (HELO name, sender, accepted recipients).

usage: python3 -m aiosmtpd -n -l ADDR:PORT -c smtp_recorder.Recorder OUTDIR NAME"""
import json
import os
from pathlib import Path

import aiosmtpd.smtp

# The tests send a 3000-character line on purpose: the client must pass
# long lines through whole, and this server must take them.
aiosmtpd.smtp.SMTP.line_length_limit = 16384


class Recorder:
    def __init__(self, outdir, name):
        self.out = Path(outdir)
        self.name = name
        self.count = 0

    @classmethod
    def from_cli(cls, parser, outdir, name):
        return cls(outdir, name)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0].lower()
        if local.startswith("temp"):
            return "451 4.3.0 try again later"
        if local.startswith("busy") and (self.out / "refuse-busy").exists():
            return "450 4.2.1 mailbox busy"
        if local.startswith("perm"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = self.out / f"{self.name}-{os.getpid()}-{self.count}"
        base.with_suffix(".eml").write_bytes(envelope.original_content)
        base.with_suffix(".json").write_text(json.dumps(
            {"helo": session.host_name, "from": envelope.mail_from, "to": envelope.rcpt_tos}))
        return "250 2.0.0 queued"
