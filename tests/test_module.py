import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import kestrabel_kernels as kk

NAMES = ["keyed_hash", "keyed_uniforms", "inv_norm_cdf", "stream_xml_file", "count_xml_records", "XmlBatchIter"]


def test_registration_and_docstrings():
    assert kk.__all__ == NAMES
    assert kk.__doc__ == ""
    for name in NAMES[:5]:
        function = getattr(kk, name)
        assert function.__doc__ is None
        assert function.__module__ == "kestrabel_kernels"
        assert function.__self__ is kk
    assert str(inspect.signature(kk.keyed_hash)) == "(seed, namespace, keys, draw)"
    assert str(inspect.signature(kk.stream_xml_file)) == "(path, batch_rows)"
    assert str(inspect.signature(kk.inv_norm_cdf)) == "(u)"


def test_reimport_and_reload_return_the_same_module():
    del sys.modules["kestrabel_kernels"]
    again = importlib.import_module("kestrabel_kernels")
    assert again is kk
    assert importlib.reload(kk) is kk
    assert kk.__all__ == NAMES


def test_xml_batch_iter_class():
    cls = kk.XmlBatchIter
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "XmlBatchIter"
    with pytest.raises(TypeError, match="^No constructor defined for XmlBatchIter$"):
        cls()


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_sub_interpreter_import_is_refused(tmp_path):
    out = tmp_path / "result.txt"
    sub_code = textwrap.dedent(f"""
        try:
            import kestrabel_kernels
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        with open({str(out)!r}, "w") as f:
            f.write(result)
    """)
    code = f"""
        import kestrabel_kernels
        try:
            import _testcapi
        except ImportError:
            raise SystemExit(77)
        _testcapi.run_in_subinterp({sub_code!r})
    """
    proc = _run(code)
    if proc.returncode == 77:
        pytest.skip("no _testcapi in this interpreter")
    assert proc.returncode == 0, proc.stderr
    result = out.read_text()
    assert result.startswith("ImportError:") and "sub-interpreters" in result


def test_internal_failure_is_a_base_exception_and_the_module_stays_usable(tmp_path):
    # A numpy without its array API makes the lazy API lookup fail internally.
    doc = tmp_path / "d.xml"
    doc.write_text("<r><a/></r>")
    proc = _run(f"""
        import sys, types
        fake = types.ModuleType("numpy")
        fake.__version__ = "2.0.0"
        sys.modules["numpy"] = fake
        import kestrabel_kernels as kk
        try:
            try:
                kk.inv_norm_cdf(object())
            except Exception:
                print("caught by except Exception")
        except BaseException as e:
            print(type(e).__name__, issubclass(type(e), Exception), len(e.args))
            print(e.args[0])
        print(kk.count_xml_records({str(doc)!r}))
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "InternalFailure False 1"
    assert lines[1].startswith("Failed to access NumPy array API capsule")
    assert lines[2] == "1"
