#!/usr/bin/python3
"""Prints apt source entries for the source packages of the Debian sources this machine already uses.

Reads /etc/apt/sources.list and /etc/apt/sources.list.d/*.list and *.sources and writes, in deb822 form,
one "Types: deb-src" stanza for each binary-package entry (same URIs, suites, components and keyring).
No host is named here: everything comes from the machine's own configuration.
"""
import glob
import sys


def one_line_entries(path):
    for line in open(path, encoding="utf-8", errors="replace"):
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        options = {}
        if words and words[0].startswith("["):
            text = []
            while words:
                word = words.pop(0)
                text.append(word)
                if word.endswith("]"):
                    break
            for option in " ".join(text).strip("[]").split():
                key, _, value = option.partition("=")
                options[key] = value
        if len(words) < 2:
            continue
        yield {"URIs": words[0], "Suites": words[1], "Components": " ".join(words[2:]),
               "Signed-By": options.get("signed-by", "")}


def deb822_entries(path):
    stanza = {}
    key = None
    for line in list(open(path, encoding="utf-8", errors="replace")) + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza:
                yield stanza
            stanza, key = {}, None
            continue
        if line[0] in " \t" and key:
            stanza[key] += "\n" + line.rstrip("\n")
            continue
        key, _, value = line.partition(":")
        key = key.strip()
        stanza[key] = value.strip()
    return


def main():
    entries = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            entries.extend(one_line_entries(path))
        except OSError:
            pass
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            for stanza in deb822_entries(path):
                if stanza.get("Enabled", "yes").lower() == "no":
                    continue
                if "deb" not in stanza.get("Types", "").split():
                    continue
                entries.append(stanza)
        except OSError:
            pass
    for entry in entries:
        if not entry.get("URIs") or not entry.get("Suites"):
            continue
        out = ["Types: deb-src"]
        for key in ("URIs", "Suites", "Components", "Signed-By"):
            if entry.get(key):
                out.append(f"{key}: {entry[key]}")
        sys.stdout.write("\n".join(out) + "\n\n")


if __name__ == "__main__":
    main()
