"""The package's build backend: builds the wheel and the source archive with the
standard library alone, so `pip install ./python` needs no network and no build
tools (its build requirements are empty).

The metadata comes from pyproject.toml's [project] table; the wheel holds the
package directory src/corvane as it is (pure Python, one wheel for every platform).
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import tomllib
import zipfile
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent
_PACKAGE = "corvane"
_TAG = "py3-none-any"


def _project() -> dict:
    with open(_ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _metadata() -> str:
    p = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {p['version']}",
        f"Summary: {p.get('description', '')}",
        f"Requires-Python: {p['requires-python']}",
    ]
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    readme = p.get("readme")
    body = ""
    if readme and (_ROOT / readme).is_file():
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (_ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _dist_info() -> str:
    p = _project()
    return f"{p['name']}-{p['version']}.dist-info"


def _package_files() -> list[tuple[str, Path]]:
    src = _ROOT / "src" / _PACKAGE
    return sorted(
        (f"{_PACKAGE}/{path.relative_to(src).as_posix()}", path)
        for path in src.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts
    )


def _digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(wheel_directory: str, entries: list[tuple[str, bytes]]) -> str:
    p = _project()
    name = f"{p['name']}-{p['version']}-{_TAG}.whl"
    info = _dist_info()
    entries = entries + [
        (f"{info}/METADATA", _metadata().encode()),
        (f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: corvane_build\n"
                           f"Root-Is-Purelib: true\nTag: {_TAG}\n").encode()),
    ]
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in entries)
    record += f"{info}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries:
            z.writestr(path, data)
        z.writestr(f"{info}/RECORD", record)
    return name


# ---- The hooks pip calls ------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings=None) -> list[str]:
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    return _write_wheel(wheel_directory,
                        [(arc, path.read_bytes()) for arc, path in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    # A path file puts the source directory itself on sys.path.
    pth = (str(_ROOT / "src") + "\n").encode()
    return _write_wheel(wheel_directory, [(f"_{_PACKAGE}_editable.pth", pth)])


def build_sdist(sdist_directory, config_settings=None) -> str:
    p = _project()
    base = f"{p['name']}-{p['version']}"
    name = f"{base}.tar.gz"
    files = ["pyproject.toml", "README.md", "build_backend/corvane_build.py"]
    files += [f"src/{arc}" for arc, _ in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in files:
            if (_ROOT / rel).is_file():
                tar.add(_ROOT / rel, arcname=f"{base}/{rel}")
        pkg_info = _metadata().encode()
        ti = tarfile.TarInfo(f"{base}/PKG-INFO")
        ti.size = len(pkg_info)
        tar.addfile(ti, io.BytesIO(pkg_info))
    return name
