#!/usr/bin/env python3
"""Writes the man page of qfpsd from the tool's own --help and --version.

    help2roff.py QFPSD TEMPLATE OUTPUT

The help is laid out for a terminal: the usage lines, a description,
"Commands:" and one block per command, the blocks apart by blank lines.  A
block starts with its synopsis ("qfpsd NAME ..." and the lines that go on
with it, indented, from "["); after it a line indented by 2 is prose, or an
option ("--name VALUE  what it does") when it starts with "-"; a line
indented by 4 with two spaces after its first word is an entry of a list
("24  RGB ..."); any deeper line goes on with the option or entry above.

TEMPLATE is the rest of the page, with @VERSION@, @SYNOPSIS@, @DESCRIPTION@
and @COMMANDS@ where the tool's text goes.  The page's words are the help's
words in the help's order (packaging/tests/check_man.sh checks it).
"""
import re
import subprocess
import sys


def run(tool, option):
    return subprocess.run([tool, option], check=True, capture_output=True,
                          text=True).stdout


def escape(text):
    """Text as roff prints it: backslashes, options and minus signs with
    minus signs throughout ("\\-\\-struct\\-size", copied as typed), hyphens
    inside words left as hyphens, and ASCII quotes."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<!\w)-[-\w]*", lambda m: m.group(0).replace("-", "\\-"), text)
    return text.replace("'", "\\(aq").replace("`", "\\(ga")


def text_line(text):
    """One line of filled text; roff would take a leading "." for a request
    and leading blanks for a break."""
    text = escape(text.strip())
    return "\\&" + text if text.startswith(".") else text


def synopsis_roff(lines):
    """Synopsis lines, each "qfpsd [NAME] ARGS" with the lines that go on
    with it, as .SY entries: wrapped with a hanging indent, the command in
    bold."""
    out = []
    for line in lines:
        match = re.match(r"(qfpsd(?: [a-z]+)?)(?: (.*))?$", line)
        if match:
            if out:
                out.append(".YS")
            out.append('.SY "%s"' % match.group(1))
            line = match.group(2) or ""
        elif not out:
            sys.exit("help2roff: a synopsis that starts with %r" % line)
        if line.strip():
            out.append(text_line(line))
    return out + [".YS"]


def option_tag(text):
    """".TP" tag of an option line and the description after it: the option
    and its value's name ("--layer N", "--mask MASK.png"), which may touch
    the description with a single space."""
    match = re.match(r"(-[-\w]+)(?: ([A-Z][^ ]*))?\s+(.*)$", text)
    if not match:
        return "\\fB%s\\fR" % escape(text), ""
    tag = "\\fB%s\\fR" % escape(match.group(1))
    if match.group(2):
        tag += " \\fI%s\\fR" % escape(match.group(2))
    return tag, match.group(3)


def command_roff(block):
    k = 0
    while k < len(block) and (block[k].startswith("qfpsd ") or
                              (k > 0 and re.match(r" {3,}\[", block[k]))):
        k += 1
    if k == 0:
        sys.exit("help2roff: a command block that starts with %r" % block[0])
    out = [".PP"] + synopsis_roff(block[:k]) + [".RS 7n"]
    last = "synopsis"  # or "prose", "item" (an option or a list entry)
    in_list = False
    for line in block[k:]:
        indent = len(line) - len(line.lstrip(" "))
        body = line.strip()
        entry = re.match(r"(\S+)  +(.*)$", body)
        if indent == 4 and entry:
            if not in_list:
                out += [".RS 2", ".PD 0"]  # a list without space between entries
                in_list = True
            out += [".TP", "\\fB%s\\fR" % escape(entry.group(1)),
                    text_line(entry.group(2))]
            last = "item"
            continue
        if indent > 2:
            out.append(text_line(body))  # goes on with the line above
            continue
        if in_list:
            out += [".PD", ".RE"]
            in_list = False
        if body.startswith("-"):
            tag, description = option_tag(body)
            out += [".TP", tag]
            if description:
                out.append(text_line(description))
            last = "item"
        else:
            if last == "item":
                out.append(".PP")
            out.append(text_line(body))
            last = "prose"
    if in_list:
        out += [".PD", ".RE"]
    out.append(".RE")
    return out


def page(help_text, version_text, template):
    lines = help_text.rstrip("\n").split("\n")
    i = 0
    synopsis = []
    while i < len(lines) and (lines[i].startswith("Usage: ") or
                              (synopsis and lines[i].startswith("       "))):
        synopsis.append(lines[i][len("Usage: "):].strip())
        i += 1
    description = []
    while i < len(lines) and lines[i] != "Commands:":
        description.append(".PP" if not lines[i].strip() else text_line(lines[i]))
        i += 1
    while description and description[-1] == ".PP":
        description.pop()
    if not synopsis or i == len(lines):
        sys.exit("help2roff: the help has no 'Usage:' lines or no 'Commands:' line")
    commands = []
    block = []
    for line in lines[i + 1:] + [""]:
        if line.strip():
            block.append(line)
        elif block:
            commands += command_roff(block)
            block = []
    version = version_text.split("\n", 1)[0]
    filled = {
        "@VERSION@": escape(version),
        "@SYNOPSIS@": "\n".join(synopsis_roff(synopsis)),
        "@DESCRIPTION@": "\n".join(description),
        "@COMMANDS@": "\n".join(commands),
    }
    for key, value in filled.items():
        if key not in template:
            sys.exit("help2roff: the template has no " + key)
        template = template.replace(key, value)
    return template


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: help2roff.py QFPSD TEMPLATE OUTPUT")
    tool, template_path, output = sys.argv[1:]
    with open(template_path, encoding="utf-8") as f:
        template = f.read()
    text = page(run(tool, "--help"), run(tool, "--version"), template)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
