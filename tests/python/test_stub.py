"""The shipped typing stub against what the module registers, both ways: every
class, attribute, method and function of the module is in the stub with the
same parameters, defaults and awaitability, and every entry of the stub is in
the module."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import pytest

PROTOCOL = {"__getnewargs__", "__iter__", "__next__", "__aiter__", "__anext__"}
FUNCTIONS = ["async_write_profile", "init_tracing_log", "init_tracing_logs"]


@pytest.fixture(scope="module")
def stub(yorv):
    tree = ast.parse((Path(yorv.__file__).parent / "__init__.pyi").read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    return classes, functions


def registered_classes(yorv):
    return {name: value for name, value in vars(yorv).items()
            if isinstance(value, type) and not name.startswith("_")
            and not issubclass(value, BaseException)}


def members(cls):
    """The methods and attributes a class registers itself."""
    methods, attributes = {}, []
    for name, value in vars(cls).items():
        if inspect.isgetsetdescriptor(value):
            attributes.append(name)
        elif callable(value) and (not name.startswith("__") or name in PROTOCOL):
            methods[name] = value
    return methods, attributes


def stub_members(node: ast.ClassDef):
    methods, properties = {}, []
    for item in node.body:
        if not isinstance(item, ast.FunctionDef):
            continue
        if any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
            properties.append(item.name)
        else:
            methods[item.name] = item
    return methods, properties


def stub_parameters(node: ast.FunctionDef):
    """(name, has_default, default) of each parameter after self/cls."""
    positional = node.args.args[1:] if node.args.args and node.args.args[0].arg in (
        "self", "cls") else node.args.args
    defaults = [None] * (len(positional) - len(node.args.defaults)) + node.args.defaults
    return [(arg.arg, default is not None,
             ast.literal_eval(default) if default is not None else None)
            for arg, default in zip(positional, defaults)]


def registered_parameters(function):
    """The same from the text signature the module registered."""
    parameters = inspect.signature(function).parameters.values()
    return [(p.name, p.default is not inspect.Parameter.empty, p.default) for p in parameters
            if p.name not in ("self", "$self")]


def assert_same_parameters(where, registered, stubbed):
    assert [(n, d) for n, d, _ in registered] == [(n, d) for n, d, _ in stubbed], where
    for (name, has_default, shown), (_, _, literal) in zip(registered, stubbed):
        # "..." in a text signature stands for a default the stub spells out.
        if has_default and shown is not Ellipsis:
            assert shown == literal, (where, name)


def returns_awaitable(node: ast.FunctionDef) -> bool:
    annotation = node.returns
    return (isinstance(annotation, ast.Subscript) and isinstance(annotation.value, ast.Name)
            and annotation.value.id == "Awaitable")


def test_every_registered_class_member_is_in_the_stub_alike(yorv, stub):
    classes, _ = stub
    for name, cls in registered_classes(yorv).items():
        assert name in classes, name
        stub_methods, stub_properties = stub_members(classes[name])
        methods, attributes = members(cls)
        assert attributes == stub_properties, name
        assert set(methods) <= set(stub_methods), (name, set(methods) - set(stub_methods))
        for method_name, method in methods.items():
            node = stub_methods[method_name]
            if method_name in PROTOCOL:
                continue
            where = f"{name}.{method_name}"
            assert_same_parameters(where, registered_parameters(method), stub_parameters(node))
            awaits = (method.__doc__ or "").startswith("Return an awaitable")
            assert returns_awaitable(node) == awaits, where
        if cls.__text_signature__ is not None:
            assert_same_parameters(f"{name}()", registered_parameters(cls),
                                   stub_parameters(stub_methods["__new__"]))


def test_every_stub_entry_is_registered_alike(yorv, stub):
    classes, functions = stub
    registered = registered_classes(yorv)
    for name, node in classes.items():
        if name == "YorvException":
            assert issubclass(yorv.YorvException, Exception)
            continue
        assert name in registered, name
        cls = registered[name]
        stub_methods, stub_properties = stub_members(node)
        methods, attributes = members(cls)
        assert set(stub_properties) <= set(attributes), name
        for method_name, method_node in stub_methods.items():
            if method_name == "__new__":
                assert cls.__text_signature__ is not None, name
                continue
            assert method_name in methods, f"{name}.{method_name}"
            if method_name.startswith("__anext"):
                assert returns_awaitable(method_node)
            elif method_name.startswith("__"):
                assert not returns_awaitable(method_node)
    for name, node in functions.items():
        function = getattr(yorv, name)
        assert_same_parameters(name, registered_parameters(function), stub_parameters(node))
    assert sorted(functions) == sorted(FUNCTIONS)


def test_the_stub_names_every_public_name_in_all(yorv, stub):
    tree = ast.parse((Path(yorv.__file__).parent / "__init__.pyi").read_text())
    exported = next(ast.literal_eval(node.value) for node in tree.body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert exported == [name for name in vars(yorv) if not name.startswith("_")]
