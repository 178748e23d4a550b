import numpy as np
import pytest

import kestrabel_kernels as kk

A = np.arange(3, dtype=np.uint64)
U = np.array([0.5])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: kk.keyed_hash(), TypeError,
         "keyed_hash() missing 4 required positional arguments: 'seed', 'namespace', 'keys', and 'draw'"),
        (lambda: kk.inv_norm_cdf(), TypeError, "inv_norm_cdf() missing 1 required positional argument: 'u'"),
        (lambda: kk.keyed_hash(1, "ns", keys=A), TypeError,
         "keyed_hash() missing 1 required positional argument: 'draw'"),
        (lambda: kk.keyed_uniforms(1, "ns"), TypeError,
         "keyed_uniforms() missing 2 required positional arguments: 'keys' and 'draw'"),
        (lambda: kk.inv_norm_cdf(U, U), TypeError, "inv_norm_cdf() takes 1 positional arguments but 2 were given"),
        (lambda: kk.inv_norm_cdf(U, U, u=U), TypeError,
         "inv_norm_cdf() takes 1 positional arguments but 2 were given"),
        (lambda: kk.count_xml_records("a", "b"), TypeError,
         "count_xml_records() takes 1 positional arguments but 2 were given"),
        (lambda: kk.stream_xml_file("a", 1, 2), TypeError,
         "stream_xml_file() takes 2 positional arguments but 3 were given"),
        (lambda: kk.count_xml_records(path="x", mode="r"), TypeError,
         "count_xml_records() got an unexpected keyword argument 'mode'"),
        (lambda: kk.stream_xml_file("x", 10, path="y"), TypeError,
         "stream_xml_file() got multiple values for argument 'path'"),
        # a matching error wins over a conversion error of an earlier argument
        (lambda: kk.keyed_hash(1.5, "n", A), TypeError, "keyed_hash() missing 1 required positional argument: 'draw'"),
        (lambda: kk.count_xml_records(5), TypeError,
         "argument 'path': 'int' object cannot be converted to 'str'"),
        (lambda: kk.keyed_hash(1, b"n", A, 0), TypeError,
         "argument 'namespace': 'bytes' object cannot be converted to 'str'"),
        (lambda: kk.keyed_hash(1.5, "n", A, 0), TypeError,
         "argument 'seed': 'float' object cannot be interpreted as an integer"),
        (lambda: kk.keyed_hash(1, "n", A, "0"), TypeError,
         "argument 'draw': 'str' object cannot be interpreted as an integer"),
        (lambda: kk.keyed_hash(-1, "n", A, 0), OverflowError, "can't convert negative int to unsigned"),
        (lambda: kk.keyed_hash(2**64, "n", A, 0), OverflowError, "int too big to convert"),
        (lambda: kk.stream_xml_file("x", -1), OverflowError, "can't convert negative int to unsigned"),
        # the first bad argument in parameter order is reported
        (lambda: kk.keyed_hash(1.5, 5, [1], -1), TypeError,
         "argument 'seed': 'float' object cannot be interpreted as an integer"),
        (lambda: kk.keyed_hash(1, 5, [1], -1), TypeError,
         "argument 'namespace': 'int' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert info.value.args == (message,)


def test_surrogate_text_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        kk.count_xml_records("bad\udcffpath")
    with pytest.raises(UnicodeEncodeError):
        kk.keyed_hash(1, "\ud800", A, 0)


@pytest.mark.parametrize("keyword", ["\ud800", "\udc80", "a\udcffb", "\U0001f600"])
def test_keyword_with_surrogate_is_unexpected(keyword):
    # the keyword itself, as str() gives it, not an escaped form
    with pytest.raises(TypeError) as info:
        kk.inv_norm_cdf(**{keyword: U})
    assert info.value.args == (f"inv_norm_cdf() got an unexpected keyword argument '{keyword}'",)


def test_all_arguments_by_keyword_in_any_order():
    expected = kk.keyed_hash(1, "n", A, 0)
    assert np.array_equal(kk.keyed_hash(draw=0, keys=A, namespace="n", seed=1), expected)
    assert np.array_equal(kk.keyed_hash(1, "n", draw=0, keys=A), expected)


class Index:
    def __index__(self):
        return 7


class StrSub(str):
    pass


@pytest.mark.parametrize("seed, as_int", [(True, 1), (np.uint64(7), 7), (Index(), 7), (2**64 - 1, 2**64 - 1)])
def test_integer_conversions(seed, as_int):
    assert np.array_equal(kk.keyed_hash(seed, "n", A, 0), kk.keyed_hash(as_int, "n", A, 0))
    assert np.array_equal(kk.keyed_hash(0, "n", A, seed), kk.keyed_hash(0, "n", A, as_int))


def test_str_subclass_is_text():
    assert np.array_equal(kk.keyed_hash(1, StrSub("n"), A, 0), kk.keyed_hash(1, "n", A, 0))


def test_wrapped_type_error_keeps_the_cause_of_the_original():
    class BadIndex:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("no index here") from e

    with pytest.raises(TypeError) as info:
        kk.keyed_hash(BadIndex(), "n", A, 0)
    assert info.value.args == ("argument 'seed': no index here",)
    assert isinstance(info.value.__cause__, KeyError)


def test_non_type_errors_pass_through_unchanged():
    class Failing:
        def __index__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="^boom$"):
        kk.keyed_hash(Failing(), "n", A, 0)
