"""The package's modules import each other without a circle."""
import ast
from pathlib import Path

import arrion

PACKAGE = Path(arrion.__file__).resolve().parent


def _native_modules():
    """Dotted names of the package's native modules."""
    names = set()
    for path in PACKAGE.rglob("*.so"):
        parts = list(path.relative_to(PACKAGE.parent).parts)
        parts[-1] = parts[-1].split(".")[0]
        names.add(".".join(parts))
    return names


def _modules():
    """{dotted name: path} of every Python module of the package."""
    found = {}
    for path in PACKAGE.rglob("*.py"):
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def _imported(node, name, is_package, modules):
    """Modules of the package that an import statement names."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names if alias.name in modules]
    base = node.module or ""
    if node.level:
        parts = name.split(".")
        parts = parts[:len(parts) - node.level + (1 if is_package else 0)]
        base = ".".join(parts + ([base] if base else []))
    found = []
    for alias in node.names:
        if base + "." + alias.name in _NATIVE:
            continue
        if base + "." + alias.name in modules:
            found.append(base + "." + alias.name)
        elif base in modules:
            found.append(base)
    return found


_NATIVE = _native_modules()


def import_graph():
    modules = _modules()
    graph = {}
    for name, path in modules.items():
        tree = ast.parse(path.read_text(encoding="utf-8"))
        edges = set()
        for node in ast.walk(tree):  # function-level imports too
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                edges.update(_imported(node, name,
                                       path.name == "__init__.py", modules))
        edges.discard(name)
        graph[name] = edges
    return graph


def find_circle(graph):
    """One circle of `graph` as a list of names, or None."""
    state = {}

    def visit(name, trail):
        state[name] = "open"
        trail.append(name)
        for other in sorted(graph[name]):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state:
                circle = visit(other, trail)
                if circle:
                    return circle
        trail.pop()
        state[name] = "done"
        return None

    for name in sorted(graph):
        if name not in state:
            circle = visit(name, [])
            if circle:
                return circle
    return None


def test_finder_sees_a_circle():
    assert find_circle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == [
        "a", "b", "c", "a"]
    assert find_circle({"a": {"b"}, "b": set()}) is None


def test_no_circle_among_the_package_modules():
    circle = find_circle(import_graph())
    assert circle is None, " -> ".join(circle)


def test_the_model_imports_no_encoder():
    graph = import_graph()
    assert not {m for m in graph["arrion.sut.sut"]
                if m.startswith("arrion.enc")}
