#!/usr/bin/python3
"""Reads a Prometheus text exposition on standard input with the parser of
python3-prometheus-client and prints one line per family ("# name type") and
one per sample ("name{a="x",b="y"} value", labels sorted). Exits 1 when the
text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser raises ValueError and others
        print("parse error: %s" % e, file=sys.stderr)
        return 1
    out = []
    for f in families:
        # The parser strips _total from counter family names.
        out.append("# %s %s" % (f.name, f.type))
        for s in f.samples:
            labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
            out.append("%s{%s} %r" % (s.name, labels, float(s.value)))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
