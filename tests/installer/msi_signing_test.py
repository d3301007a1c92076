#!/usr/bin/env python3
"""Signing: the package and its binaries signed with a throw-away
certificate, and the signatures verified; without a certificate the build
says "unsigned build" and nothing carries a signature.

Usage: msi_signing_test.py ROOT BUILD   (the source tree, the win64 build)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = BUILD = None
BINARIES = ("norvella_x64.dll", "norvella_x86.dll", "vexal-client.exe")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


class MsiSigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        cls.cert, key, cls.pfx = (os.path.join(t, n) for n in ("cert.pem", "key.pem", "sign.pfx"))
        cls.password_file = os.path.join(t, "password")
        with open(cls.password_file, "w") as f:
            f.write("throw-away\n")
        r = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=Tarvix test signing", "-addext", "extendedKeyUsage=codeSigning",
                "-keyout", key, "-out", cls.cert)
        assert r.returncode == 0, r.stderr
        r = run("openssl", "pkcs12", "-export", "-inkey", key, "-in", cls.cert, "-out", cls.pfx,
                "-passout", "pass:throw-away")
        assert r.returncode == 0, r.stderr
        cls.files = os.path.join(BUILD, "installer", "files")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def make(self, folder, env):
        msi = os.path.join(folder, "clients.msi")
        files = []
        for name in BINARIES + ("norvella.ico",):
            files += ["--file", os.path.join(self.files, name)]
        r = run(sys.executable, os.path.join(ROOT, "installer", "make_msi.py"),
                "--wxs", os.path.join(ROOT, "installer", "tarvix-clients.wxs"),
                "--version", "1.0.0", "--product-code", "11111111-2222-3333-4444-555555555555",
                "--out", msi, "--stage", os.path.join(folder, "stage"), "--no-strip", *files,
                env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return msi, os.path.join(folder, "stage"), r.stdout

    def verify(self, path):
        return run("osslsigncode", "verify", "-CAfile", self.cert, "-in", path)

    def test_a_given_certificate_signs_the_binaries_and_the_package(self):
        env = dict(os.environ, TARVIX_SIGN_PFX=self.pfx, TARVIX_SIGN_PASSWORD_FILE=self.password_file)
        env.pop("TARVIX_SIGN_PASSWORD", None)
        with tempfile.TemporaryDirectory() as folder:
            msi, stage, out = self.make(folder, env)
            self.assertIn("signed clients.msi", out)
            for path in [msi] + [os.path.join(stage, n) for n in BINARIES]:
                r = self.verify(path)
                self.assertEqual(r.returncode, 0, "%s: %s%s" % (path, r.stdout, r.stderr))
                self.assertIn("Tarvix test signing", r.stdout)
            # A changed byte breaks the signature: the check is real.
            with open(os.path.join(stage, "vexal-client.exe"), "r+b") as f:
                f.seek(0x200)
                byte = f.read(1)
                f.seek(0x200)
                f.write(bytes([byte[0] ^ 0xFF]))
            self.assertNotEqual(self.verify(os.path.join(stage, "vexal-client.exe")).returncode, 0)

    def test_without_a_certificate_the_build_says_it_is_unsigned(self):
        env = dict(os.environ)
        env.pop("TARVIX_SIGN_PFX", None)
        with tempfile.TemporaryDirectory() as folder:
            msi, stage, out = self.make(folder, env)
            self.assertIn("unsigned build", out)
            for path in [msi, os.path.join(stage, "norvella_x64.dll")]:
                self.assertNotEqual(self.verify(path).returncode, 0, path)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
