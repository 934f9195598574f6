"""Installing the client as the README says: Debian's python3, a virtual
environment that sees Debian's setuptools and wheel, and pip without build
isolation, with no package index at all. The environment it leaves behind
(QUORVANE_CLIENT_VENV) is the one the client's other tests run in."""
import os
import pathlib
import re
import shutil
import subprocess
import unittest

from quorvane_test import project_version

SOURCE_DIR = pathlib.Path(os.environ["QUORVANE_SOURCE_DIR"])
VENV = pathlib.Path(os.environ["QUORVANE_CLIENT_VENV"])
VENV_PLACEHOLDER = "VENV"  # as the README writes the directory


def documented_commands() -> list:
    """The README's two install commands (creating the environment, pip)."""
    lines = [line[4:] for line in (SOURCE_DIR / "README.md").read_text().splitlines()
             if line.startswith("    ")]
    venv = [line for line in lines if re.match(r"/usr/bin/python3 -m venv .*\bVENV$", line)]
    pip = [line for line in lines if re.match(r"VENV/bin/pip install .*clients/python$", line)]
    return venv + pip


def offline_environment() -> dict:
    """No pip configuration of this machine's and no index: pip fails rather
    than fetch anything."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # pip builds in the source directory; a copy keeps the checkout clean.
        # The copy has the checkout's layout, so LICENSE's link still resolves.
        cls.checkout = VENV.parent / (VENV.name + "-checkout")
        shutil.rmtree(cls.checkout, ignore_errors=True)
        shutil.rmtree(VENV, ignore_errors=True)
        cls.checkout.mkdir(parents=True)
        shutil.copy2(SOURCE_DIR / "LICENSE", cls.checkout / "LICENSE")
        shutil.copytree(SOURCE_DIR / "clients" / "python", cls.checkout / "clients" / "python",
                        symlinks=True,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        cls.outputs = []
        for command in documented_commands():
            # As written: the README names Debian's interpreter itself.
            argv = command.replace(VENV_PLACEHOLDER, str(VENV)).split()
            cls.outputs.append(subprocess.run(argv, cwd=cls.checkout, env=offline_environment(),
                                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.checkout, ignore_errors=True)

    def installed(self, code: str) -> str:
        return subprocess.run([str(VENV / "bin" / "python"), "-c", code], env=offline_environment(),
                              stdout=subprocess.PIPE, check=True).stdout.decode().strip()

    def test_the_documented_commands_succeed_offline(self):
        self.assertEqual(len(self.outputs), 2, "the README shows the venv and the pip command")
        for proc in self.outputs:
            with self.subTest(command=proc.args):
                self.assertEqual(proc.returncode, 0, proc.stdout.decode())

    def test_the_module_and_its_type_marker_are_installed(self):
        location = pathlib.Path(self.installed("import quorvane; print(quorvane.__file__)"))
        self.assertTrue(location.is_relative_to(VENV), location)
        for module in ("__init__.py", "__main__.py"):
            self.assertEqual((location.parent / module).read_bytes(),
                             (SOURCE_DIR / "clients/python/quorvane" / module).read_bytes())
        self.assertTrue((location.parent / "py.typed").is_file())

    def test_metadata(self):
        fields = self.installed(
            "import importlib.metadata as m; d = m.distribution('quorvane'); "
            "print(d.version); print(d.metadata['License']); "
            "print(sorted(str(f) for f in d.files if f.name == 'LICENSE'))")
        version, licence, files = fields.splitlines()
        self.assertEqual(version, project_version())
        self.assertEqual(licence, "BSD-2-Clause")
        self.assertEqual(files, "['quorvane-%s.dist-info/LICENSE']" % version)
        dist_info = next(VENV.glob("lib/python3*/site-packages/quorvane-*.dist-info"))
        self.assertEqual((dist_info / "LICENSE").read_bytes(),
                         (SOURCE_DIR / "LICENSE").read_bytes())


if __name__ == "__main__":
    unittest.main()
