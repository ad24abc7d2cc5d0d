#!/usr/bin/env python3
"""Writes the .pyi stubs of ombrix.cpu.pybind from the built module.

Names, classes, bases, parameter names and defaults come from the runtime
module (every callable carries a text signature), and so do the docstrings
(each callable's, class's and property's __doc__), so IDEs show them; the
types come from the tables below. Re-run after adding or documenting members:
    python scripts/gen_stubs.py
tests/test_stubs.py fails when the stubs differ from what this writes.
"""
from __future__ import annotations

import builtins
import re
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

import ombrix.cpu.pybind as pb  # noqa: E402

OUT = ROOT / "src" / "ombrix" / "cpu" / "pybind"

ARRAY = "numpy.ndarray"

# The annotations come from the documentation the declarations generate: the
# "name : type" lines under Parameters, the type under Returns (no Returns
# section: the callable returns None) and a property's "type: ..." (or
# "type, read-only: ...", which has no setter). annotation() maps those type
# texts; the tables below only hold what a declaration cannot say.

# Parameters of the docstrings that are part of the interface (kept verbatim,
# so they carry no numpydoc Parameters section).
PARAM_TYPES = {
    "orientation_reference": "ArrayLike | None", "camera_location": "ArrayLike | None",
    "k": "int", "lambda": "float", "cos_alpha_tol": "float", "dtype": "DTypeLike", "copy": "bool | None",
}
# object.__reduce_ex__ takes a SupportsIndex: an override may not narrow it to the documented int.
INHERITED_PARAM_TYPES = {"protocol": "SupportsIndex"}
# The element containers' __array__ has such a docstring too.
RETURN_TYPES = {"__array__": ARRAY}
# These return the object they were called on; their docs name the class, the
# stub says Self so that a subclass keeps its type through a chain of calls.
SELF_RETURNING = {"clear", "normalize_normals", "paint_uniform_color", "translate", "scale", "rotate", "transform",
                  "compute_vertex_normals", "compute_triangle_normals"}
# Type names of the documentation that are not classes of the extension or builtins
# ("container": one of the element container's own class; a dtype goes through numpy.dtype()).
NAMED_TYPES = {"os.PathLike": "os.PathLike[str]", "traceback": "TracebackType", "numpy.dtype": "DTypeLike",
               "container": "Self"}
SLOT_METHODS_EXTRA = {"__radd__": "(self, value: Any, /) -> Any"}
# Module members that are not listed in __all__ (added beside the listed ones); io's private functions are
# the readers and writers behind ombrix.load / ombrix.save and their format table.
UNLISTED = {"utility": ["set_num_threads", "get_num_threads", "num_threads", "NumThreadsContextManager"],
            "io": ["_formats", "_load", "_save"]}
SLOT_METHODS = {  # slot wrappers worth declaring (others come from object)
    "__len__": "(self, /) -> int", "__getitem__": "(self, key: Any, /) -> Any",
    "__setitem__": "(self, key: Any, value: Any, /) -> None", "__delitem__": "(self, key: Any, /) -> None",
    "__iter__": "(self, /) -> Iterator[Any]", "__contains__": "(self, key: object, /) -> bool",
    "__int__": "(self, /) -> int", "__index__": "(self, /) -> int", "__iadd__": "(self, value: Any, /) -> Self",
    "__add__": "(self, value: Any, /) -> Any", "__bool__": "(self, /) -> bool",
    "__eq__": "(self, value: object, /) -> bool", "__ne__": "(self, value: object, /) -> bool",
    "__hash__": "(self, /) -> int",
}


def module_key(mod: types.ModuleType) -> str:
    return {pb.geometry: "geometry", pb.utility: "utility", pb.io: "io",
            pb.pipelines.registration: "registration"}.get(mod, "")


def text_params(text_signature: str) -> list[tuple[str, str | None]]:
    """(name, default text or None) of each parameter of a text signature such as
    "($self, k, lambda=0.0)". Parsed by hand: inspect refuses a parameter named lambda."""
    inner = text_signature.strip()[1:-1]
    out = []
    for part in (p.strip() for p in inner.split(",")):
        if not part or part == "/":
            continue
        name, _, default = part.partition("=")
        out.append((name.strip().lstrip("$"), default.strip() or None))
    return out


def split_alternatives(text: str) -> list[str]:
    """The alternatives of a type text, split at " or " and ", " outside brackets:
    "(3,) array_like of float, AxisAlignedBoundingBox or None" -> three."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        depth += (c == "(") - (c == ")")
        sep = next((s for s in (", ", " or ") if depth == 0 and text.startswith(s, i)), None)
        if sep:
            parts.append(text[start:i])
            start = i = i + len(sep)
            continue
        i += 1
    return parts + [text[start:]]


def extension_class(name: str, mod: types.ModuleType) -> str | None:
    """A class of the extension named as the documentation names it ("PointCloud", "utility.IntVector",
    "Geometry.Type"), spelled as the stub of `mod` reaches it: bare in its own module, else `geometry.X`,
    `utility.X` or `registration.X`."""
    for scope in (mod, pb.geometry, pb.utility, pb.pipelines.registration, pb):
        obj = scope
        for part in name.split("."):
            obj = getattr(obj, part, None)
        if isinstance(obj, type) and obj.__module__.startswith(pb.__name__ + "."):
            short = obj.__module__.rsplit(".", 1)[-1]
            return obj.__name__ if short == mod.__name__.rsplit(".", 1)[-1] else f"{short}.{obj.__name__}"
    return None


def annotation(text: str, mod: types.ModuleType, returned: bool) -> str:
    """The stub annotation of a documented type text, in the stub of `mod`. Arrays are ArrayLike when passed in
    ("(3,) array_like of float") and numpy.ndarray when given back; "X or None" is X | None; "list of X",
    "sequence of X" and "tuple of (X, Y)" are spelled out. Any when one alternative is not understood."""
    def one(t: str) -> str | None:  # None: not understood
        if t.startswith("same class"):
            return "Self"
        if "array_like" in t:
            return ARRAY if returned else "ArrayLike"
        if t.endswith("numpy.ndarray"):  # with its shape and dtype: "(4, 4) float64 numpy.ndarray"
            return ARRAY
        if m := re.fullmatch(r"(list|sequence) of (.+)", t):
            item = one(m[2])
            return item and f"{'list' if m[1] == 'list' else 'Sequence'}[{item}]"
        if m := re.fullmatch(r"tuple of \((.+)\)", t):
            items = [one(x) for x in split_alternatives(m[1])]
            return None if None in items else f"tuple[{', '.join(items)}]"
        if t in NAMED_TYPES:
            return NAMED_TYPES[t]
        if t == "None" or isinstance(getattr(builtins, t, None), type):
            return t
        return extension_class(t, mod)

    text = re.sub(r", default .*$", "", text.strip())
    alternatives = [one(t) for t in split_alternatives(text)]
    return "Any" if None in alternatives else " | ".join(dict.fromkeys(alternatives))


def section(doc: str, title: str) -> str | None:
    """The body of a numpydoc section of `doc` (up to the next heading), or None when it has none."""
    m = re.search(rf"(?:^|\n){title}\n-+\n(.*?)(?=\n\n\S[^\n]*\n-+\n|\Z)", doc, re.S)
    return m[1] if m else None


def documented_params(obj) -> dict[str, str]:
    """Each documented parameter's type text ("name : type, default x" lines under Parameters)."""
    body = section(getattr(obj, "__doc__", None) or "", "Parameters") or ""
    return {m[1]: m[2] for m in re.finditer(r"^(\w+) : (.+)$", body, re.M)}


def documented_return(obj, mod: types.ModuleType) -> str:
    """The annotation of what obj returns: the type under Returns; None when the docstring has no such section
    (a declaration without `returns` returns None)."""
    body = section(getattr(obj, "__doc__", None) or "", "Returns")
    return "None" if body is None else annotation(body.split("\n", 1)[0], mod, returned=True)


def render_params(params: list[tuple[str, str | None]], method: bool, documented: dict[str, str],
                  mod: types.ModuleType) -> str:
    parts = []
    for i, (pname, default) in enumerate(params):
        if method and i == 0:
            parts.append("self")
            continue
        name = pname if pname != "lambda" else "lambda_"
        t = annotation(documented[pname], mod, returned=False) if pname in documented else "Any"
        t = INHERITED_PARAM_TYPES.get(pname, t)
        if t == "Any":
            t = PARAM_TYPES.get(pname, "Any")
        if default == "None" and "None" not in t and t != "Any":
            t += " | None"
        parts.append(f"{name}: {t}" + (" = ..." if default is not None else ""))
    return ", ".join(parts)


def docstring(obj, indent: str) -> list[str]:
    """The object's __doc__ (without its signature line, as CPython gives it) as stub lines; none when empty."""
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or not doc.strip():
        return []
    text = doc.strip("\n").replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = text.split("\n")
    if text.endswith('"'):
        lines[-1] += " "
    body = [f'{indent}"""{lines[0]}'] + [f"{indent}{line}" if line else "" for line in lines[1:]]
    if len(lines) == 1:
        return [body[0] + '"""']
    return body + [f'{indent}"""']


def def_lines(head: str, obj, indent: str) -> list[str]:
    """`head: ...` or, when obj is documented, `head:` followed by its docstring."""
    doc = docstring(obj, indent + "    ")
    return [f"{indent}{head}: ..."] if not doc else [f"{indent}{head}:"] + doc


def method_line(name: str, obj, mod: types.ModuleType, indent: str, static: bool = False,
                function: bool = False) -> list[str]:
    if getattr(obj, "__text_signature__", None) is None:
        return []
    sig = text_params(obj.__text_signature__)
    ret = "Self" if name in SELF_RETURNING and not static else RETURN_TYPES.get(name) or documented_return(obj, mod)
    params = render_params(sig, not (static or function), documented_params(obj), mod)
    head = [f"{indent}@staticmethod"] if static else []
    return head + def_lines(f"def {name}({params}) -> {ret}", obj, indent)


def class_lines(cls: type, mod: types.ModuleType) -> list[str]:
    base = cls.__bases__[0]
    base_name = "" if base is object else f"({base.__name__})"
    if base is not object and base.__module__ != cls.__module__:
        base_name = f"({base.__module__.rsplit('.', 1)[-1]}.{base.__name__})"
    out = []
    if not (cls.__flags__ & (1 << 10)):  # Py_TPFLAGS_BASETYPE
        out.append("@final")
    elif cls.__basicsize__ > base.__basicsize__:  # its own instance layout
        out.append("@disjoint_base")
    out.append(f"class {cls.__name__}{base_name}:")
    body = docstring(cls, "    ")
    for name, val in cls.__dict__.items():
        if name in ("__doc__", "__module__", "__new__"):
            continue
        if type(val).__name__ == "getset_descriptor":
            if name in ("__dict__", "__weakref__"):
                continue
            # "type: what it is" or "type, read-only: what it is" (no setter)
            kind, colon, _ = (val.__doc__ or "").partition(": ")
            read_only = kind.endswith(", read-only")
            t = annotation(kind.removesuffix(", read-only"), mod, returned=True) if colon else "Any"
            body.append("    @property")
            body += def_lines(f"def {name}(self) -> {t}", val, "    ")
            if not read_only:
                body.append(f"    @{name}.setter\n    def {name}(self, value: Any) -> None: ...")
        elif isinstance(val, staticmethod) or type(val).__name__ == "staticmethod":
            body += method_line(name, getattr(cls, name), mod, "    ", static=True)
        elif type(val).__name__ == "method_descriptor":
            body += method_line(name, val, mod, "    ")
        elif type(val).__name__ == "wrapper_descriptor" and name in SLOT_METHODS:
            body.append(f"    def {name}{SLOT_METHODS[name]}: ...")
        elif type(val).__name__ == "wrapper_descriptor" and name in SLOT_METHODS_EXTRA:
            body.append(f"    def {name}{SLOT_METHODS_EXTRA[name]}: ...")
        elif isinstance(val, type):
            body.append(f"    {name}: ClassVar[type[{val.__name__}]]")
        elif type(val) in (int, float, str, bool):
            body.append(f"    {name}: ClassVar[{type(val).__name__}]")
        elif type(type(val)).__name__ == "type" and type(val).__module__.startswith("ombrix"):
            body.append(f"    {name}: ClassVar[{type(val).__name__}]")
    init_sig = cls.__text_signature__
    if init_sig is not None:
        params = render_params(text_params(init_sig), False, documented_params(cls), mod)
        at = len(docstring(cls, "    "))
        body.insert(at, f"    def __new__(cls{', ' if params else ''}{params}) -> Self: ...")
        if "__init__" in cls.__dict__:
            body.insert(at + 1, f"    def __init__(self{', ' if params else ''}{params}) -> None: ...")
    out += body or ["    ..."]
    return out


HEADER = '''# Generated by scripts/gen_stubs.py from the built extension; edit the generator, not this file.
from __future__ import annotations

import os
from types import TracebackType
from typing import Any, ClassVar, Iterator, Sequence, SupportsIndex, final

import numpy
from numpy.typing import ArrayLike, DTypeLike
from typing_extensions import Self, disjoint_base
'''


def module_stub(mod: types.ModuleType, imports: list[str]) -> str:
    lines = docstring(mod, "") + [HEADER] + imports + [""]
    for name in [*getattr(mod, "__all__", []), *UNLISTED.get(module_key(mod), [])]:
        obj = getattr(mod, name)
        if isinstance(obj, type):
            lines += class_lines(obj, mod) + [""]
        elif isinstance(obj, types.ModuleType):
            continue
        elif callable(obj):
            if name.startswith("get_rotation_matrix_from_"):
                lines.append(f"{name} = Geometry3D.{name}")
            else:
                lines += method_line(name, obj, mod, "", function=True)
        else:
            lines.append(f"{name}: {type(obj).__name__}")
    if hasattr(mod, "__all__"):
        lines.append(f"__all__ = {list(mod.__all__)!r}")
    return "\n".join(lines) + "\n"


def stubs(out: Path = OUT) -> dict[Path, str]:
    """Every stub file's path (under `out`) and text."""
    OUT = out
    rel = "from ombrix.cpu.pybind import geometry, utility"
    files = {
        OUT / "geometry.pyi": module_stub(
            pb.geometry, [rel, "from ombrix.cpu.pybind.pipelines import registration"]),
        OUT / "utility" / "__init__.pyi": module_stub(pb.utility, ["from ombrix.cpu.pybind.utility import random as random"]),
        OUT / "utility" / "random.pyi": module_stub(pb.utility.random, []),
        OUT / "io.pyi": module_stub(pb.io, [rel]),
        OUT / "pipelines" / "registration.pyi": module_stub(pb.pipelines.registration, [rel]),
        OUT / "pipelines" / "__init__.pyi": "\n".join(docstring(pb.pipelines, "")) + "\n" + HEADER + "\nfrom ombrix.cpu.pybind.pipelines import registration as registration\n\n__all__ = ['registration']\n",
        OUT / "__init__.pyi": HEADER + "\nfrom ombrix.cpu.pybind import geometry as geometry, io as io, pipelines as pipelines, utility as utility\n\n__version__: str\n__all__ = ['geometry', 'utility', 'io', 'pipelines', '__version__']\n",
    }
    return files


def main() -> None:
    (OUT / "utility").mkdir(parents=True, exist_ok=True)
    (OUT / "pipelines").mkdir(exist_ok=True)
    for path, text in stubs().items():
        path.write_text(text)
        print("wrote", path.relative_to(ROOT))


if __name__ == "__main__":
    main()
