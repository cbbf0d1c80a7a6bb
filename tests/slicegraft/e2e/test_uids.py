"""The UIDs of what slicegraft writes: every UID it makes (series,
instances, the objects' own, dimension organisations) is under --uid-root
when given, else derived from a random UUID under 2.25; none carries the
toolkit's root, a host, a process or a time.  UIDs taken from the
reference and the standard's own are left as they are."""

import os
import unittest

import pydicom

import fixtures as F

ROOT = '1.2.826.0.1.3680043.9.12345'


def uid_values(ds, out=None):
    """Every UI value in a data set, its sequences included."""
    out = set() if out is None else out
    for elem in ds:
        if elem.VR == 'SQ':
            for item in elem.value:
                uid_values(item, out)
        elif elem.VR == 'UI' and elem.value:
            values = elem.value if elem.VM > 1 else [elem.value]
            out.update(str(v) for v in values)
    return out


def file_uids(path):
    ds = pydicom.dcmread(path)
    uids = uid_values(ds)
    meta = uid_values(ds.file_meta)
    meta.discard(ds.file_meta.ImplementationClassUID)
    return uids | meta


class TestUIDs(F.Case):

    def made_uids(self, out, ref):
        """The UIDs of the written files that are neither the reference's
        nor the standard's."""
        reference = set()
        for name in os.listdir(self.path(ref)):
            reference |= file_uids(os.path.join(self.path(ref), name))
        made = set()
        for name in os.listdir(self.path(out)):
            made |= file_uids(os.path.join(self.path(out), name))
        return {u for u in made - reference if not u.startswith('1.2.840.10008.')}

    def test_made_uids_are_rooted_or_uuid_derived(self):
        F.make_series(self.path('ref'), 4)
        vol = F.phantom(4, 64, 64, seed=4, lo=0, hi=3)
        F.write_analyze(self.path('vol'), vol)
        F.write_analyze(self.path('lab'), (vol // 1).astype('uint8'))
        F.write_analyze(self.path('map'), vol.astype('float32') / 8)
        for kind, extra, volume, least in (('series', ['--derived'], 'vol.hdr', 5),
                                           ('seg', ['--seg'], 'lab.hdr', 3),
                                           ('pmap', ['--pmap'], 'map.hdr', 3),
                                           ('rtstruct', ['--rtstruct'], 'lab.hdr', 2)):
            for root in (None, ROOT):
                with self.subTest(kind=kind, root=root):
                    out = f'{kind}{"_rooted" if root else ""}'
                    given = ['--uid-root', root] if root else []
                    self.run_fail(extra + given + ['-o', out, 'ref', volume], status=0)
                    made = self.made_uids(out, 'ref')
                    # Series, instances, and the object's own where it has them.
                    self.assertGreaterEqual(len(made), least, made)
                    for uid in made:
                        self.assertLessEqual(len(uid), 64, uid)
                        if root:
                            self.assertTrue(uid.startswith(ROOT + '.'), uid)
                            self.assertGreaterEqual(len(uid), 64 - 2, uid)
                        else:
                            self.assertTrue(uid.startswith('2.25.'), uid)
                            value = int(uid[5:])
                            self.assertLess(value, 2 ** 128, uid)
                            self.assertEqual((value >> 76) & 0xF, 4, 'a version 4 UUID')
                            self.assertEqual((value >> 62) & 0x3, 2, 'the RFC 4122 variant')

    def test_refused_roots(self):
        F.make_series(self.path('ref'), 2)
        F.write_analyze(self.path('vol'), F.phantom(2, 64, 64, seed=2))
        for root, message in (('1.02.3', 'none with a leading zero'),
                              ('1..2', 'none empty'),
                              ('1.2.', 'none empty'),
                              ('1.2.a', 'numbers joined by dots'),
                              ('1.2.' + '3' * 37, 'at most 40 characters'),
                              ('2.25', 'root of UIDs derived from a UUID'),
                              ('2.25.7', 'root of UIDs derived from a UUID')):
            with self.subTest(root=root):
                p = self.run_fail(['--uid-root', root, '-o', 'out', 'ref', 'vol.hdr'],
                                  status=2)
                self.assertIn(f'Error: --uid-root {root}: '.encode(), p.stderr)
                self.assertIn(message.encode(), p.stderr)
                self.assertFalse(os.path.exists(self.path('out')))


if __name__ == '__main__':
    unittest.main()
