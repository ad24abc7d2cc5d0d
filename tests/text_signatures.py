"""Lists the text signature of every callable and class of ombrix.cpu.pybind.

One line per entry: dotted name, a tab, the ``__text_signature__`` (or
``None``). Run as a script to rewrite tests/data/text_signatures.txt; the
test compares the live module with that file.
"""
from __future__ import annotations

import sys
import types
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data" / "text_signatures.txt"
# CPython's own slot wrappers carry CPython's signatures, not ours.
_SKIP = (types.WrapperDescriptorType, types.MethodWrapperType, types.MemberDescriptorType)


def _modules(pb):
    yield "", pb
    for name in ("geometry", "utility", "utility.random", "io", "pipelines", "pipelines.registration"):
        m = pb
        for part in name.split("."):
            m = getattr(m, part)
        yield name, m


def entries():
    import ombrix.cpu.pybind as pb

    out = []
    for mname, mod in _modules(pb):
        prefix = f"{mname}." if mname else ""
        for name in sorted(vars(mod)):
            obj = vars(mod)[name]
            if isinstance(obj, type):
                if obj.__module__ != f"ombrix.cpu.pybind.{mname}".rstrip("."):
                    continue  # a class listed again under another module (aliases)
                out.append((f"{prefix}{name}", obj.__text_signature__))
                for attr in sorted(vars(obj)):
                    member = vars(obj)[attr]
                    if attr == "__new__" or isinstance(member, _SKIP) or not hasattr(member, "__text_signature__"):
                        continue  # __new__: CPython's tp_new wrapper
                    if isinstance(member, staticmethod):
                        member = member.__func__
                    out.append((f"{prefix}{name}.{attr}", member.__text_signature__))
            elif isinstance(obj, types.BuiltinFunctionType):
                out.append((f"{prefix}{name}", obj.__text_signature__))
    return out


def render():
    return "".join(f"{n}\t{s}\n" for n, s in entries())


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))
    DATA.write_text(render())
    print(f"wrote {DATA}")
