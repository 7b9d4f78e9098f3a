#!/usr/bin/python3
"""Runs a command on a fresh pseudo-terminal and answers its prompts like a person would.

usage: on_terminal.py PROMPT ANSWER [PROMPT ANSWER ...] -- COMMAND [ARG ...]
Each ANSWER (plus a line feed) is typed once PROMPT has appeared since the last answer.
Everything the command wrote goes to standard output; the exit code is the command's.
"""
import os
import pty
import select
import sys
import time

split = sys.argv.index("--")
script = sys.argv[1:split]
command = sys.argv[split + 1:]
pairs = list(zip(script[0::2], script[1::2]))

pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)

seen = b""
output = b""
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.5)
    if ready:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        output += chunk
    if pairs and pairs[0][0].encode() in seen:
        # Let the program turn echo off before the answer arrives.
        time.sleep(0.2)
        os.write(fd, pairs[0][1].encode() + b"\n")
        pairs.pop(0)
        seen = b""
_, status = os.waitpid(pid, 0)
sys.stdout.write(output.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
